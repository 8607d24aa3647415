// Copyright 2026 The Kobal Authors.
//
// The interface of an instrumented memory allocator. No such allocator is
// linked into this library: every operation has a default that does nothing
// or gives the plain answer, which is what the callers in the dependencies
// (the thread waiter's idle notes, sized allocation, arena block sizing) rely
// on.

#ifndef UTIL_MALLOC_EXTENSION_H_
#define UTIL_MALLOC_EXTENSION_H_

#include <cstddef>
#include <cstdint>

namespace heapora {

// MallocExtension is the process-wide hook into the allocator. A default
// instance is created on first use and is current until InstallInstance()
// replaces it. The class is thread-safe.
class MallocExtension {
 public:
  MallocExtension() = default;
  MallocExtension(const MallocExtension&) = delete;
  MallocExtension& operator=(const MallocExtension&) = delete;
  virtual ~MallocExtension();

  // Asks the allocator to return up to `num_bytes` of unused memory to the
  // system. The default does nothing.
  virtual void ReleaseToSystem(size_t num_bytes);

  // Asks the allocator to return all the unused memory it can. Calls
  // ReleaseToSystem() with the largest count.
  virtual void ReleaseFreeMemory();

  // Creates the default instance and makes it current. Run once only, under
  // the one-time guard of instance() and InstallInstance().
  static void CreateDefaultInstance();

  // Makes `instance` current, after creating the default instance if that has
  // not happened yet. Under Valgrind (RUNNING_ON_VALGRIND set and not "0") the
  // default stays current. The caller keeps `instance` alive for the rest of
  // the process.
  static void InstallInstance(MallocExtension* instance);

  // Returns the current instance, creating the default one on first use.
  static MallocExtension* instance();

  // Returns the default instance, creating it on first use.
  static MallocExtension* default_instance();

  // Tells the allocator that the calling thread goes idle for a while, or is
  // busy again. Both make sure an instance exists and do nothing else.
  static void NoteThreadIdle();
  static void NoteThreadBusy();
};

// A block and its usable size.
struct SizedPtr {
  void* p;
  size_t n;
};

// Allocates `size` bytes with the throwing global operator new and returns the
// block with its usable size, which is `size`. Free with ::operator delete.
SizedPtr AllocateAtLeast(size_t size);

// Like AllocateAtLeast(), with the non-throwing operator new; returns
// {nullptr, 0} when the allocation fails.
SizedPtr AllocateAtLeastNoThrow(size_t size);

// Returns the number of bytes the allocator really hands out for a request of
// `size` bytes: `size` itself.
size_t EstimatedAllocationSize(size_t size);

}  // namespace heapora

#endif  // UTIL_MALLOC_EXTENSION_H_
