/*
 * The Corvel host's plugin interface: the handle types, error codes, the one
 * callback type and every host function a plugin may call. Compiles as C and
 * as C++.
 *
 * Conventions of the boundary
 * ---------------------------
 * Handles. Every host object (context, node type, node, iterator, schema,
 * settings, producer, consumer) is an opaque pointer owned by the host. A
 * plugin never looks inside one and never frees one. Handles stay valid for
 * as long as the host keeps the object: node types, producers, consumers and
 * schemas until the plugin's context is torn down, nodes and iterators until
 * the host has called their destroy callback.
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
 * and when a sink's run callback returns. Texts from CVPgetLastErrorMessage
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
 * own, so a producer's callbacks need no lock. A producer callback must not
 * advance an iterator through the host: the turn could pass inside it (the
 * host's debug build asserts both rules). The pending error message is per
 * thread.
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

/* The version of this plugin interface, which a host implements. */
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

/* Hands the host the plugin's load callback, called as load(context), and a
 * second callback, called as unload(context) before the plugin is unloaded. */
CVP_EXPORT CVPError CVPcontextSetMethods(CVPContext context, CVPCallback load, CVPCallback unload);

/* Registers a node type; *nodeType is its handle. Node type slots:
 *   create(unused, CVPSettings settings, CVPNode node)
 *   run(CVPNode node, void** outputs, unused)  -- outputs: one entry per
 *       output, in output order; entry i goes to CVPgetNodeBegin for output i
 *   slot3(unused...), slot4(unused...)        -- reserved, no action
 *   destroy(CVPNode node, unused, unused)
 * A sink node type has consumers only; a producing one has producers. */
CVP_EXPORT CVPError CVPaddSinkNodeType(CVPContext context, CVPNodeType* nodeType, const char* name,
                                       CVPCallback create, CVPCallback run, CVPCallback slot3,
                                       CVPCallback slot4, CVPCallback destroy);
CVP_EXPORT CVPError CVPaddNodeType(CVPContext context, CVPNodeType* nodeType, const char* name,
                                   CVPCallback create, CVPCallback run, CVPCallback slot3,
                                   CVPCallback slot4, CVPCallback destroy);

/* Adds an input of the given value type; inputs are numbered in order. */
CVP_EXPORT CVPError CVPaddConsumer(CVPNodeType nodeType, const char* valueType,
                                   CVPConsumer* consumer);

/* Adds an output of the given value type; outputs are numbered in order.
 * Producer slots, all on host iterators of this output:
 *   begin(CVPNode node, unused, CVPIterator iterator)
 *   increment(CVPIterator iterator, unused, unused)
 *   dereference(CVPIterator iterator, const void** value, unused)
 *   isEnd(CVPIterator iterator, CVPFlag* isEnd, unused)
 *   equal(CVPIterator iterator, CVPIterator other, CVPFlag* isEqual)
 *   copy(CVPIterator source, CVPIterator destination, unused)
 *   slot7(unused...)                          -- reserved, no action
 *   destroy(CVPIterator iterator, unused, unused) */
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

/* Called from a run callback: sets up the begin iterator of the output through
 * the producer's begin callback and stores its handle in *entry. */
CVP_EXPORT CVPError CVPgetNodeBegin(CVPNode node, uint32_t outputIndex, void** entry);

/* The iterator over a node's input. */
CVP_EXPORT CVPError CVPgetConsumerIterator(CVPNode node, uint32_t consumerIndex,
                                           CVPIterator* iterator);
CVP_EXPORT CVPError CVPisIteratorEnd(CVPIterator iterator, CVPFlag* isEnd);
/* The current value, presented in the consumer's value type: a CVPByteBlock
 * for "ByteBlock", a std::string for "CppString". Requires: not at the end. */
CVP_EXPORT CVPError CVPgetIteratorValue(CVPIterator iterator, const void** value);
CVP_EXPORT CVPError CVPadvanceIterator(CVPIterator iterator);

/* *message: the calling thread's pending message, or null. */
CVP_EXPORT CVPError CVPgetLastErrorMessage(const char** message);
CVP_EXPORT CVPError CVPclearLastErrorMessage(void);
/* *description: a static text for any code, known or not. */
CVP_EXPORT CVPError CVPgetErrorCodeDescription(CVPError code, const char** description);

/* Byte blocks. construct makes an empty block in the caller's storage; move
 * gives destination the source's bytes (freeing the destination's old ones)
 * and leaves the source empty but constructed; copy gives destination a copy;
 * destroy frees the bytes. Each block must be destroyed once. */
CVP_EXPORT CVPError CVPconstructByteBlock(CVPByteBlock* block);
CVP_EXPORT CVPError CVPmoveByteBlock(CVPByteBlock* source, CVPByteBlock* destination);
CVP_EXPORT CVPError CVPcopyByteBlock(const CVPByteBlock* source, CVPByteBlock* destination);
CVP_EXPORT CVPError CVPdestroyByteBlock(CVPByteBlock* block);

#ifdef __cplusplus
} /* extern "C" */
#endif
/* NOLINTEND(modernize-use-using, modernize-deprecated-headers) */

#endif /* CORVEL_PLUGIN_INTERFACE_H */
