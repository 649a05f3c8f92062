#include "TestHost.hpp"
