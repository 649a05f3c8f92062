/*
 * The Corvel host's plugin interface: the handle types, error codes, the one
 * callback type, every host function a plugin may call, and for every
 * callback a plugin registers what the host guarantees when it calls it,
 * what the callback must do, what the host does with its result and whether
 * it calls it again. This header is the one statement of that contract.
 * Compiles as C and as C++.
 *
 * The life of a plugin
 * --------------------
 * The host opens the plugin's shared object, calls _CorvelPluginInfo (it
 * refuses a plugin built for another major interface version, or a newer
 * minor one), then CorvelLoadPlugin, which hands over the load and unload
 * callbacks with CVPcontextSetMethods; then load, which registers the node
 * types. A failure of either refuses the plugin. unload runs once, after
 * every node of the plugin's types has been destroyed (and after a failed
 * load), before the object is closed.
 *
 * What a plugin tells and registers (its name and versions, its node types
 * and their names, whether it loads at all) must depend on its file alone:
 * not on the environment, the current directory, the time, other files or
 * anything else outside the shared object. A host finds the plugins of its
 * search path by loading each in a process of its own first and keeps what
 * that showed by the plugin's file (its path, device, inode, size and
 * times), trusting it until the file changes; it loads the plugin into
 * itself only when a pipeline needs one of the node types recorded, so a
 * registration that depended on anything else is seen as it was when the
 * file was first loaded.
 *
 * The life of a node
 * ------------------
 * Three kinds of node type: a source (CVPaddNodeType with outputs only), a
 * transform (CVPaddNodeType, then CVPaddConsumer for each input, then
 * CVPaddProducer for each output) and a sink (CVPaddSinkNodeType with
 * inputs). For each node of a pipeline, in this order:
 *   create   once, before the node's stream starts;
 *   run      once, if every create of the node's stream succeeded: a
 *            producing node's run (a source's or a transform's) when its
 *            stream starts, before any sink of it runs, and after the run
 *            of every node that feeds it; a sink's run is the sink's whole
 *            reading of its inputs;
 *   the producer slots of the node's outputs, while its consumers read;
 *   destroy  once, when the node's stream is over: after every iterator of
 *            the node's outputs has been destroyed, and also after a create
 *            that failed (or a run that was never called, because another
 *            node's create or run failed), so that destroy frees whatever
 *            create set up. destroy must cope with a node whose state was
 *            never set or only partly built.
 * A node whose create never ran (a node before it failed) is not destroyed.
 *
 * The order of one stream (the nodes joined by links), as this host runs
 * it: every node's create, in pipeline order; then the producing nodes'
 * runs, each after the nodes that feed it (a source first, then each
 * transform once its inputs are connected), and after each run its begin
 * iterators are copied, one per consumer of each output, and destroyed;
 * then the sinks' runs, which pull. A sink's input iterators are destroyed
 * (released) as its run returns; a transform's output iterators are its
 * consumers' input iterators, released with them, and once the last of
 * them is released the transform's own input iterators are released, so
 * that nothing upstream is read for it any more. When the stream is over,
 * every iterator still held is released, the sinks' first, then the
 * transforms' from the last to run to the first; then every node is
 * destroyed, in pipeline order.
 * A failure of any callback (a non-zero code or an exception) fails the run,
 * which names the node and the step; no later stream starts, and every
 * iterator and node that was set up is still destroyed, each once.
 *
 * Lifetimes
 * ---------
 * Node state: the pointer given to CVPsetNodeState is the plugin's, from the
 *   callback that sets it (create, usually) until the node's destroy, which
 *   frees it; the host never reads or frees it.
 * Node handle: valid from create until destroy returns.
 * Settings handle: valid during create only; read the settings there.
 * Iterator handle: an input iterator (CVPgetConsumerIterator) stays valid,
 *   as an object, until its node is destroyed. It is usable during the
 *   sink's run, and a transform's from its run until its last consumer is
 *   done (above), in its producer callbacks: a call on it after that (from
 *   a destroy callback, say, or in a later stream) or after the host
 *   released it returns CVP_ERROR_INVALID_STATE and never reaches the
 *   producer. An
 *   iterator at its end still answers its end test. A producer's iterator
 *   (the one its callbacks receive) is valid from the begin or copy that
 *   set it up until its destroy returns.
 * Iterator state: the pointer given to CVPsetIteratorState is the
 *   plugin's until the iterator's destroy, which frees it.
 * Value address: see "Addresses handed out" below: valid until the next
 *   call on any iterator of the producing node, and for the consumer until
 *   its own next call on that iterator.
 * Byte block: a block a consumer reads is the producer's; the consumer may
 *   read its bytes while the value address is valid and never frees or
 *   moves it (CVPcopyByteBlock into a block of its own keeps the bytes). A
 *   block a plugin constructs is its own until CVPdestroyByteBlock, which
 *   it calls once.
 *
 * Value types and conversions
 * ---------------------------
 * A value type is a name. Two the host knows: "ByteBlock" (CVPByteBlock)
 * and "CppString" (std::string of the host's C++ library). An output feeds an
 * input of the same name, or an input of type "Any", which takes every
 * value as produced. The one conversion is ByteBlock to CppString: an input
 * of CppString fed by a ByteBlock output reads each block as a string of its
 * bytes, which the host builds and which stays valid until the consumer's
 * next call on that iterator. There is none back, and none between other
 * names; the host refuses such a link before anything runs.
 *
 * Conventions of the boundary
 * ---------------------------
 * Handles. Every host object (context, node type, node, iterator, schema,
 * settings, producer, consumer) is an opaque pointer owned by the host. A
 * plugin never looks inside one and never frees one. Handles stay valid for
 * as long as the host keeps the object: node types, producers, consumers and
 * schemas until the plugin's context is torn down, a node until its destroy
 * callback returns, iterators as "Lifetimes" above says.
 *
 * Results. Every host function and every plugin callback returns a CVPError:
 * CVP_SUCCESS (0) on success, otherwise a non-zero code. A callback that calls
 * a failing host function returns that code unchanged. A host function that
 * fails may leave a message pending for the calling thread; it stays pending
 * until CVPclearLastErrorMessage or the next failure on that thread replaces
 * it.
 *
 * Out-parameters. A function writes its out-parameters only when it returns
 * CVP_SUCCESS; on failure they keep whatever they held.
 *
 * Functions that cannot fail. Given valid arguments, CVPconstructByteBlock,
 * CVPmoveByteBlock and CVPdestroyByteBlock (they allocate nothing) and the
 * error-text functions CVPgetLastErrorMessage, CVPclearLastErrorMessage and
 * CVPgetErrorCodeDescription always return CVP_SUCCESS: a plugin may ignore
 * their results. corvel-check never fails them. CVPcopyByteBlock allocates
 * the copy's bytes and can fail (CVP_ERROR_OUT_OF_MEMORY, the destination
 * then as it was): a plugin must handle its result, and corvel-check fails
 * it as any other. Every other host function can fail.
 *
 * Flags. End-of-stream and equality flags are CVPFlag (32-bit int): non-zero
 * means true. Writers store 1 or 0.
 *
 * Addresses handed out. A value address from CVPgetIteratorValue (and from a
 * producer's dereference callback) points into storage that the producer or
 * the host owns. It stays valid until the next call on any iterator of the
 * same node, by any consumer, since that call may fetch into or compact the
 * producer's cache. A consumer may rely on it until its own next call on that
 * iterator: the host hands a stream's turn to another consumer only inside
 * CVPadvanceIterator, after the producer's increment callback has returned,
 * and when a sink's run callback returns; and, with transforms, when a
 * consumer calls into a transform that another consumer is inside (it waits
 * there for it), so that a consumer of several inputs, a sink's or a
 * transform's, relies on a value of one input only until its next call on
 * any of them. A transform's callbacks are such a consumer of its inputs:
 * an address they read stays valid until their own next call on that
 * input iterator, whichever of the transform's consumers made it. corvel-check enforces this: it
 * hands each consumer its own copy of each ByteBlock and CppString value,
 * which it scribbles over and makes unreadable at the consumer's next
 * CVPisIteratorEnd, CVPgetIteratorValue or CVPadvanceIterator on that
 * iterator, so that a later read faults. Texts from CVPgetLastErrorMessage
 * stay valid until the pending message is cleared or replaced; texts from
 * CVPgetErrorCodeDescription and the names returned by the host are static.
 *
 * State pointers. CVPsetNodeState and CVPsetIteratorState store a plugin
 * pointer the host never reads or frees; the plugin frees it in the matching
 * destroy callback. CVPgetNodeState/CVPgetIteratorState yield null before any
 * state was set.
 *
 * Callbacks. Every callback a plugin registers has the one type CVPCallback,
 * three untyped pointer arguments and a CVPError result; the host passes null
 * for arguments a slot does not define. One common type means a single
 * function (a no-op) can fill slots of different shapes while every call goes
 * through the callee's own function type. The arguments of each slot are
 * listed at the registering function below.
 *
 * Exceptions. Nothing here is noexcept: a C++ exception thrown by a callback
 * propagates through the host functions that called it, up to the host.
 *
 * Threads. The host calls into one node and its iterators from one thread
 * at a time, and calls into one node never overlap: one callback of a node
 * runs to its end before the host starts another one of that node, except a
 * call the callback itself causes (its own CVPgetNodeBegin, say). The
 * consumers of one stream take turns on one thread, each on a stack of its
 * own, so a producer's callbacks need no lock. A transform's producer
 * callbacks walk its inputs on the turn of the consumer whose read led
 * there, and may be suspended inside, in CVPadvanceIterator on an input
 * (waiting for the window of its input's producer): while one is, no other
 * consumer starts a call into that transform, or into a node it is inside;
 * each waits until the call returns. A producer callback must not walk an
 * iterator other than its own node's inputs, and a source's none: the turn
 * could pass inside it (the host's debug build asserts that calls into one
 * node never overlap, and that no turn passes inside a callback of the
 * iterator's own producer). The pending error message is per thread.
 */
#ifndef CORVEL_PLUGIN_INTERFACE_H
#define CORVEL_PLUGIN_INTERFACE_H

/* A C header: typedef and stdint.h are what C has. */
/* NOLINTBEGIN(modernize-use-using, modernize-deprecated-headers) */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit signed result code. The two range markers make every int32_t a
 * valid value of the type; they are not codes the host returns. */
typedef enum CVPError {
  CVP_SUCCESS = 0,
  CVP_ERROR_INVALID_ARGUMENT = 1, /* a null handle or pointer, a bad index */
  CVP_ERROR_INVALID_STATE = 2,    /* the call does not fit the object's state */
  CVP_ERROR_NOT_FOUND = 3,        /* no such name or object */
  CVP_ERROR_DUPLICATE = 4,        /* the name is already registered */
  CVP_ERROR_TYPE_MISMATCH = 5,    /* the value types do not fit */
  CVP_ERROR_OUT_OF_MEMORY = 6,    /* the host could not allocate */
  CVP_ERROR_FAILED = 7,           /* any other failure */
  CVP_ERROR_RANGE_MIN_ = INT32_MIN,
  CVP_ERROR_RANGE_MAX_ = INT32_MAX
} CVPError;

typedef int32_t CVPFlag;

typedef struct CVPContext_* CVPContext;
typedef struct CVPNodeType_* CVPNodeType;
typedef struct CVPNode_* CVPNode;
typedef struct CVPIterator_* CVPIterator;
typedef struct CVPSchema_* CVPSchema;
typedef struct CVPSettings_* CVPSettings;
typedef struct CVPProducer_* CVPProducer;
typedef struct CVPConsumer_* CVPConsumer;

/* The host's byte-block value, known to the host as "ByteBlock". Its fields
 * are the host's; plugins create, move and destroy blocks only through the
 * byte-block functions below (or Corvel::ByteBlock). */
typedef struct CVPByteBlock {
  uint8_t* bytes;    /* owned by the block; null when capacity is 0 */
  uint64_t length;   /* in bytes, [0, capacity] */
  uint64_t capacity; /* in bytes, allocated at bytes */
} CVPByteBlock;

/* Marks what the host's interface library exports; the library hides
 * everything else. */
#define CVP_EXPORT __attribute__((visibility("default")))

/* The value type name of CVPByteBlock values. */
#define CVP_BYTE_BLOCK_TYPE_NAME "ByteBlock"
/* The value type name of std::string values. */
#define CVP_CPP_STRING_TYPE_NAME "CppString"

typedef CVPError (*CVPCallback)(void* arg0, void* arg1, void* arg2);

/* The version of this plugin interface, which a host implements. A host
 * loads a plugin built for the same major version and a minor version up to
 * its own. Within a major version nothing here changes meaning: a minor
 * version only adds, a patch version changes no contract. */
#define CVP_INTERFACE_VERSION_MAJOR 1
#define CVP_INTERFACE_VERSION_MINOR 0
#define CVP_INTERFACE_VERSION_PATCH 0

/* Entry points a plugin exports, found by these names. The info function
 * gives the plugin's name, then two version triples: the plugin's own
 * version, and the version of the plugin interface it was built for. */
typedef void (*CVPPluginInfoFunction)(const char** name, int32_t* major1, int32_t* minor1,
                                      int32_t* patch1, int32_t* major2, int32_t* minor2,
                                      int32_t* patch2);
/* The first parameter is reserved (the host passes null). */
typedef CVPError (*CVPLoadPluginFunction)(void* reserved, CVPContext context);
#define CVP_PLUGIN_INFO_SYMBOL "_CorvelPluginInfo"
#define CVP_LOAD_PLUGIN_SYMBOL "CorvelLoadPlugin"

/* Called from CorvelLoadPlugin: hands the host the plugin's two callbacks.
 *   load(CVPContext context, unused, unused)
 *     Called once, right after CorvelLoadPlugin returns success. Registers
 *     the plugin's node types in `context` (CVPaddSinkNodeType,
 *     CVPaddNodeType, CVPaddConsumer, CVPaddProducer, CVPgetSchema), the
 *     same ones on every load of the same file (see "The life of a
 *     plugin"). A failure refuses the plugin: its node types are dropped
 *     and unload is called. A null load registers nothing.
 *   unload(CVPContext context, unused, unused)
 *     Called once, before the shared object is closed, after every node of
 *     the plugin's types has been destroyed; frees what load kept. Its
 *     result and any exception are ignored. May be null. */
CVP_EXPORT CVPError CVPcontextSetMethods(CVPContext context, CVPCallback load, CVPCallback unload);

/* Registers a node type named `name` (unique among every plugin's); *nodeType
 * is its handle, valid until the plugin is unloaded. A sink node type
 * (CVPaddSinkNodeType) has inputs only and reads them in its run; a
 * producing one (CVPaddNodeType) has outputs, and may have inputs too: a
 * transform, registered with CVPaddNodeType, then CVPaddConsumer for each
 * input, then CVPaddProducer for each output. Every
 * slot must be filled: Corvel::Boundary::noAction (or any function that
 * returns CVP_SUCCESS) for one that needs no action. See "The life of a
 * node" above for when each is called. Node type slots:
 *
 *   create(unused, CVPSettings settings, CVPNode node)
 *     Called once per node, before its stream starts. Reads the node's
 *     settings (Corvel::Plugin::Settings; every setting the schema requires
 *     is there and checked against its type and minimum) and sets the
 *     node's state. Must not read inputs or set up outputs. On failure the
 *     run fails before any node runs, and destroy is still called for this
 *     node.
 *   run(CVPNode node, void** outputs, unused)
 *     Called once per node. For a producing node: when its stream starts,
 *     before its consumers read; it must call CVPgetNodeBegin(node, i,
 *     &outputs[i]) for every output i (outputs has one entry per output, in
 *     output order), or the run fails with "run did not set up output i".
 *     It may open its source here, so that nothing is open before the
 *     stream runs. A transform's run takes its input iterators with
 *     CVPgetConsumerIterator, as a sink does, and sets up every output with
 *     CVPgetNodeBegin, as any producer does; it should read nothing yet,
 *     since nothing is read before a consumer pulls it. Its input iterators
 *     stay valid until its node is destroyed, for its producer callbacks to
 *     walk. For a sink: its whole reading; it takes each input's
 *     iterator with CVPgetConsumerIterator and walks it with
 *     CVPisIteratorEnd, CVPgetIteratorValue and CVPadvanceIterator, which
 *     may hand the turn to another consumer of the stream; it returns when
 *     it is done, at the end or earlier. A failing host call's code is
 *     returned unchanged. After a sink's run returns, its input iterators
 *     are released (see "Iterator handle" above).
 *   slot3(unused, unused, unused), slot4(unused, unused, unused)
 *     Reserved: never called by this host; fill with noAction.
 *   destroy(CVPNode node, unused, unused)
 *     Called once per created node, when its stream is over (also after a
 *     failed create); the iterators of its outputs have been destroyed
 *     already, and its input iterators released. Frees the node's state,
 *     which may be null or partly built. Must not walk iterators. Its
 *     failure is reported; the node is gone either way. */
CVP_EXPORT CVPError CVPaddSinkNodeType(CVPContext context, CVPNodeType* nodeType, const char* name,
                                       CVPCallback create, CVPCallback run, CVPCallback slot3,
                                       CVPCallback slot4, CVPCallback destroy);
CVP_EXPORT CVPError CVPaddNodeType(CVPContext context, CVPNodeType* nodeType, const char* name,
                                   CVPCallback create, CVPCallback run, CVPCallback slot3,
                                   CVPCallback slot4, CVPCallback destroy);

/* Adds an input of the given value type (or "Any", which takes every type);
 * inputs are numbered in order, from 0. Called from load. */
CVP_EXPORT CVPError CVPaddConsumer(CVPNodeType nodeType, const char* valueType,
                                   CVPConsumer* consumer);

/* Adds an output of the given value type; outputs are numbered in order,
 * from 0. Called from load. The producer's slots act on host iterators of
 * this output, each of which carries the plugin's iterator state
 * (CVPsetIteratorState/CVPgetIteratorState) and names its node
 * (CVPgetIteratorNode). Every slot but slot7 is called and must do its
 * part: noAction in copy, for one, leaves each consumer's iterator without
 * a state, and in increment never moves on. The host calls them:
 *
 *   begin(CVPNode node, unused, CVPIterator iterator)
 *     From within the node's run, through CVPgetNodeBegin, once per output.
 *     `iterator` is fresh (state null); begin sets its state to the
 *     stream's first position. If begin fails after setting a state, the
 *     host calls destroy on the iterator, then returns the code from
 *     CVPgetNodeBegin.
 *   copy(CVPIterator source, CVPIterator destination, unused)
 *     Once per consumer of the output, after run returns: each consumer
 *     gets a copy of the begin iterator, which is then destroyed.
 *     `destination` is fresh (state null); copy gives it a state of its own
 *     at the source's position. Consumers walk their copies independently,
 *     each at its own pace, so the producer must serve several positions at
 *     once. A failed copy is handled as a failed begin.
 *   isEnd(CVPIterator iterator, CVPFlag* isEnd, unused)
 *     For a consumer's CVPisIteratorEnd. Writes 1 at the end of the stream,
 *     else 0. Called again at the end as often as the consumer asks.
 *   dereference(CVPIterator iterator, const void** value, unused)
 *     For a consumer's CVPgetIteratorValue, not at the end. Writes the
 *     address of the current value, of the output's value type (a
 *     CVPByteBlock for "ByteBlock", a std::string for "CppString"), in
 *     storage the producer owns. The address must stay valid until the next
 *     call on any iterator of this node (see "Addresses handed out"). A null
 *     address, or success with none written, fails the consumer's call.
 *   increment(CVPIterator iterator, unused, unused)
 *     For a consumer's CVPadvanceIterator, not at the end: moves to the next
 *     value. A producer that reads lazily reads here or in isEnd. After it
 *     returns, the host may hand the turn to another consumer.
 *   equal(CVPIterator iterator, CVPIterator other, CVPFlag* isEqual)
 *     Whether two iterators of this output stand at the same position:
 *     writes 1 or 0. This host does not call it; another may.
 *   slot7(unused, unused, unused)
 *     Reserved: never called by this host; fill with noAction.
 *   destroy(CVPIterator iterator, unused, unused)
 *     Once per iterator that begin or copy set up (also after a failed one
 *     that left a state): the begin iterator after the copies are made, a
 *     consumer's when its sink's run returns or when the stream is over.
 *     Frees the iterator state; the iterator is not called again.
 * A producer callback runs on the turn of the consumer that called. A
 * source's must not call CVPadvanceIterator or CVPisIteratorEnd on an
 * iterator itself (see "Threads"). A transform's (begin, copy, isEnd,
 * dereference, increment) may walk its own input iterators with
 * CVPisIteratorEnd, CVPgetIteratorValue and CVPadvanceIterator: lazily,
 * pulling only what the consumer that called needs, on that consumer's
 * turn, so that a transform that ends early leaves the rest of its input
 * unread; a value's address from an input stays valid until the
 * transform's next call on that input iterator; a failing input call's
 * code is returned unchanged. Several consumers of a transform's output
 * each walk their own copy at their own pace, as for any producer, so a
 * transform keeps what it produced from its input until every iterator of
 * its output has passed it. A failing callback fails that consumer's call,
 * and the run names the producing node: a transform's failure that only
 * returned its input's failing code names the input's producer, with the
 * transform and the sink whose read led there. */
CVP_EXPORT CVPError CVPaddProducer(CVPNodeType nodeType, CVPProducer* producer,
                                   const char* valueType, CVPCallback begin, CVPCallback increment,
                                   CVPCallback dereference, CVPCallback isEnd, CVPCallback equal,
                                   CVPCallback copy, CVPCallback slot7, CVPCallback destroy);

/* The settings schema of a node type (see Corvel::Plugin::Schema). */
CVP_EXPORT CVPError CVPgetSchema(CVPNodeType nodeType, CVPSchema* schema);

CVP_EXPORT CVPError CVPsetNodeState(CVPNode node, void* state);
CVP_EXPORT CVPError CVPgetNodeState(CVPNode node, void** state);
CVP_EXPORT CVPError CVPsetIteratorState(CVPIterator iterator, void* state);
CVP_EXPORT CVPError CVPgetIteratorState(CVPIterator iterator, void** state);
/* The node whose producer the iterator walks. */
CVP_EXPORT CVPError CVPgetIteratorNode(CVPIterator iterator, CVPNode* node);

/* Called from a producing node's run callback, once per output: sets up the
 * begin iterator of the output through the producer's begin callback and
 * stores its handle in *entry (the run's outputs[outputIndex]). */
CVP_EXPORT CVPError CVPgetNodeBegin(CVPNode node, uint32_t outputIndex, void** entry);

/* The iterator over a node's input, from a sink's or a transform's run (or
 * a transform's producer callbacks): the same handle for every call, valid
 * as described under "Iterator handle". Inputs are
 * connected once every node of the stream is created, so a call from create
 * fails with CVP_ERROR_INVALID_ARGUMENT, as one for an input the node type
 * does not have does. */
CVP_EXPORT CVPError CVPgetConsumerIterator(CVPNode node, uint32_t consumerIndex,
                                           CVPIterator* iterator);
CVP_EXPORT CVPError CVPisIteratorEnd(CVPIterator iterator, CVPFlag* isEnd);
/* The current value, presented in the consumer's value type: a CVPByteBlock
 * for "ByteBlock", a std::string for "CppString" (converted from a
 * ByteBlock output when the input is a CppString), as produced for "Any".
 * Requires: not at the end. The address stays valid until this consumer's
 * next call on the iterator. */
CVP_EXPORT CVPError CVPgetIteratorValue(CVPIterator iterator, const void** value);
CVP_EXPORT CVPError CVPadvanceIterator(CVPIterator iterator);

/* *message: the calling thread's pending message, or null. These three do
 * not fail on valid arguments (see "Functions that cannot fail"). */
CVP_EXPORT CVPError CVPgetLastErrorMessage(const char** message);
CVP_EXPORT CVPError CVPclearLastErrorMessage(void);
/* *description: a static text for any code, known or not. */
CVP_EXPORT CVPError CVPgetErrorCodeDescription(CVPError code, const char** description);

/* Byte blocks. construct makes an empty block in the caller's storage; move
 * gives destination the source's bytes (freeing the destination's old ones)
 * and leaves the source empty but constructed; copy gives destination a copy
 * (it allocates, and fails with CVP_ERROR_OUT_OF_MEMORY when it cannot,
 * leaving destination as it was); destroy frees the bytes. Each block must
 * be destroyed once. construct, move and destroy do not fail on valid
 * arguments (see "Functions that cannot fail"). */
CVP_EXPORT CVPError CVPconstructByteBlock(CVPByteBlock* block);
CVP_EXPORT CVPError CVPmoveByteBlock(CVPByteBlock* source, CVPByteBlock* destination);
CVP_EXPORT CVPError CVPcopyByteBlock(const CVPByteBlock* source, CVPByteBlock* destination);
CVP_EXPORT CVPError CVPdestroyByteBlock(CVPByteBlock* block);

#ifdef __cplusplus
} /* extern "C" */
#endif
/* NOLINTEND(modernize-use-using, modernize-deprecated-headers) */

#endif /* CORVEL_PLUGIN_INTERFACE_H */
