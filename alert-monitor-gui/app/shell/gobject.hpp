#pragma once
// Owning handles for GLib and GObject values.

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace quorvane::gui::shell {

// One strong reference to a GObject; copies take another reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns (a "transfer full" return value).
  static Ref adopt(T* p) { return Ref(p); }
  // Adds a reference of its own (for "transfer none" values).
  static Ref retain(T* p) { return Ref(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

  Ref(const Ref& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
// A string allocated by GLib.
using CharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using BytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// Runs `fn` once on the thread of the default main context (the UI thread). Safe from any thread;
// when the main loop no longer runs, `fn` is released without being called.
template <typename F>
void post_to_ui(F fn) {
  auto* boxed = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

}  // namespace quorvane::gui::shell

namespace quorvane::gui::shell {

// A weak reference to a GObject that is cleared when the object is finalised. UI thread only.
template <typename T>
class WeakRef {
 public:
  WeakRef() { g_weak_ref_init(&ref_, nullptr); }
  explicit WeakRef(T* p) { g_weak_ref_init(&ref_, p); }
  ~WeakRef() { g_weak_ref_clear(&ref_); }
  WeakRef(const WeakRef&) = delete;
  WeakRef& operator=(const WeakRef&) = delete;

  void reset(T* p) { g_weak_ref_set(&ref_, p); }
  // A strong reference, or an empty one once the object is gone.
  Ref<T> lock() const { return Ref<T>::adopt(static_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref_)))); }

 private:
  GWeakRef ref_;
};

}  // namespace quorvane::gui::shell
