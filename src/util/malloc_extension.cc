// Copyright 2026 The Kobal Authors.

#include "util/malloc_extension.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "absl/base/call_once.h"

namespace heapora {
namespace {

// default_once makes CreateDefaultInstance run at most once. Both pointers start null and are read
// only after InitDefault has run.
absl::once_flag default_once;
std::atomic<MallocExtension*> current_instance{nullptr};
std::atomic<MallocExtension*> default_instance_ptr{nullptr};

void InitDefault() { absl::call_once(default_once, &MallocExtension::CreateDefaultInstance); }

bool RunningOnValgrind() {
  const char* value = std::getenv("RUNNING_ON_VALGRIND");
  // Any set value other than "0" counts as running under Valgrind.
  return value != nullptr && std::strcmp(value, "0") != 0;
}

}  // namespace

MallocExtension::~MallocExtension() = default;

void MallocExtension::ReleaseToSystem(size_t /*num_bytes*/) {}

// static_cast<size_t>(-1) is SIZE_MAX. The call is virtual, so an override of ReleaseToSystem
// receives that count.
void MallocExtension::ReleaseFreeMemory() { ReleaseToSystem(static_cast<size_t>(-1)); }

void MallocExtension::CreateDefaultInstance() {
  // Never deleted: callers may reach it from any thread until the very end.
  MallocExtension* instance = new MallocExtension;
  // Creation runs under call_once, and InstallInstance creates the default before it stores, so
  // creating the default can never overwrite an installed instance.
  default_instance_ptr.store(instance, std::memory_order_release);
  current_instance.store(instance, std::memory_order_release);
}

void MallocExtension::InstallInstance(MallocExtension* instance) {
  InitDefault();
  if (!RunningOnValgrind()) current_instance.store(instance, std::memory_order_release);
}

MallocExtension* MallocExtension::instance() {
  InitDefault();
  return current_instance.load(std::memory_order_acquire);
}

MallocExtension* MallocExtension::default_instance() {
  InitDefault();
  return default_instance_ptr.load(std::memory_order_acquire);
}

// The only effect is to create the default instance on first use; NoteThreadBusy does the same.
void MallocExtension::NoteThreadIdle() { instance(); }

void MallocExtension::NoteThreadBusy() { instance(); }

SizedPtr AllocateAtLeast(size_t size) { return {::operator new(size), size}; }

SizedPtr AllocateAtLeastNoThrow(size_t size) {
  void* p = ::operator new(size, std::nothrow);
  // A failed allocation reports size 0 together with the null pointer.
  if (p == nullptr) return {nullptr, 0};
  return {p, size};
}

size_t EstimatedAllocationSize(size_t size) { return size; }

}  // namespace heapora
