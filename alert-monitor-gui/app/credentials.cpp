/*
 * Keeps one API key in the desktop's Secret Service through libsecret's synchronous calls.
 * Reading, storing and deleting each open the service afresh through open_entry, which pairs the
 * connection with the attributes that identify the item, so no handle is shared between calls.
 * Owning types release the GLib handles and errors on each early return. The calls block until the
 * service answers, and an unlock prompt can make that long, so they belong on a thread that may
 * wait.
 */
#include "credentials.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <memory>

#include "logging.hpp"

namespace quorvane::gui {
namespace {

// Owners of the GLib and libsecret handles used below.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Collects a GError out-parameter into an owner.
class ErrorSlot {
 public:
  // GLib expects the error pointer to be null on entry, so a slot serves one call, or a further
  // one only after take().
  GError** out() { return &raw_; }
  // Empties the slot, so the destructor does not free the error a second time. The result is null
  // when the call reported no error.
  ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

// Store, search, lookup and clear share this one definition: with differing names, an item written
// by one would not be found by the others. The attribute with the null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.quorvane.alert-monitor.ApiKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The entry: a connection to the Secret Service with an open session, plus the attributes that name
// the item. The synchronous libsecret calls run their own main loop, so this works on any thread.
struct Entry {
  ServicePtr service;
  AttributesPtr attributes;
};

// The error text is filled only when the entry is empty.
struct EntryResult {
  std::optional<Entry> entry;
  std::string error;
};

EntryResult open_entry() {
  ErrorSlot err;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
  if (!service) {
    auto e = err.take();
    return {std::nullopt, e ? e->message : "Secret Service unavailable"};
  }
  // A string_view promises no terminating zero, while the variadic call below reads C strings.
  const std::string svc(kKeyringService);
  const std::string user(kKeyringUser);
  AttributesPtr attrs(
      secret_attributes_build(schema(), "service", svc.c_str(), "username", user.c_str(), nullptr));
  return {Entry{std::move(service), std::move(attrs)}, {}};
}

std::shared_ptr<spdlog::logger> log() { return logging::get("quorvane::gui::credentials"); }

// Whether the entry exists but is locked. A lookup of a locked item answers "no such entry" once the unlock
// prompt has failed or been dismissed; a search without unlocking still lists the item.
bool entry_locked(const Entry& entry) {
  // A failed search gives a null list, which counts as not locked; its error is not asked for.
  GList* items = secret_service_search_sync(entry.service.get(), schema(), entry.attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, nullptr);
  bool locked = false;
  for (GList* l = items; l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
  }
  // Both the list and the references to its items belong to the caller.
  g_list_free_full(items, g_object_unref);
  return locked;
}

}  // namespace

std::optional<std::string> read_api_key() {
  auto opened = open_entry();
  if (!opened.entry) {
    log()->warn("Failed to create keyring entry: {}", opened.error);
    return std::nullopt;
  }
  ErrorSlot err;
  ValuePtr value(secret_service_lookup_sync(opened.entry->service.get(), schema(),
                                            opened.entry->attributes.get(), nullptr, err.out()));
  // The error is looked at first, because a null value alone also means that nothing matched.
  if (auto e = err.take()) {
    log()->warn("Failed to read API key from keyring: {}", e->message);
    return std::nullopt;
  }
  if (!value) {
    if (entry_locked(*opened.entry)) log()->warn("Failed to read API key from keyring: {}", "the keyring is locked");
    return std::nullopt;  // no such entry, or a locked one
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  // An empty secret skips the check and is returned as an empty string, which callers can tell
  // from none.
  if (length > 0 && !g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
    log()->warn("Failed to read API key from keyring: {}", "the stored secret is not valid UTF-8");
    return std::nullopt;
  }
  // Copied by length, since the bytes belong to the value and go with it on return.
  return std::string(data, length);
}

std::optional<std::string> keyring_store(std::string_view key) {
  auto opened = open_entry();
  if (!opened.entry) return opened.error;
  ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
  ErrorSlot err;
  const std::string label = std::string(kKeyringService) + " API key";
  // An item that already has these attributes is updated, so storing again replaces the key
  // instead of adding a second one.
  gboolean ok =
      secret_service_store_sync(opened.entry->service.get(), schema(), opened.entry->attributes.get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, err.out());
  if (auto e = err.take()) return std::string(e->message);
  if (ok == FALSE) return std::string("the Secret Service did not store the key");
  return std::nullopt;
}

// Negated because keyring_store returns a text only on failure.
bool keyring_set(std::string_view key) { return !keyring_store(key); }

void delete_api_key() {
  auto opened = open_entry();
  if (!opened.entry) return;
  ErrorSlot err;
  secret_service_clear_sync(opened.entry->service.get(), schema(), opened.entry->attributes.get(), nullptr,
                            err.out());
}

}  // namespace quorvane::gui
