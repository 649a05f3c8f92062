// A plugin that exports the two entry names as data, not as functions: the
// host must refuse it rather than call into it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the host looks up
extern "C" __attribute__((visibility("default"))) const int _CorvelPluginInfo = 1;
extern "C" __attribute__((visibility("default"))) const int CorvelLoadPlugin = 2;
