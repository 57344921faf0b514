#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/store/vault.h"

namespace kovra_platform {
namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;

const SecretSchema* schema() {
  // Lookups match the two attributes only, not the schema name, so items
  // stored by other tools (secret-tool store service ... account ...) are
  // found as well.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.kovrani.desktop.Entry";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The attribute table borrows `account`; keep it alive while the table is.
Attributes attributes(const std::string& account) {
  Attributes t(g_hash_table_new(g_str_hash, g_str_equal));
  static const std::string service(kovra_core::vault::kServiceName);
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

// Failures that mean the secret service cannot be reached or used at all
// (no session bus, no provider of the service, no default collection, a
// locked collection, a dismissed unlock prompt), as opposed to a failure of
// one request.
bool is_unavailable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) {
    return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

KovraError from_gerror(const GError* e) {
  const std::string description = e->message != nullptr ? e->message : "unknown error";
  if (is_unavailable(e)) {
    return KovraError(ErrorCode::VaultUnavailable,
                      "Couldn't access platform secure storage: " + description);
  }
  return KovraError(ErrorCode::VaultUnavailable, "Platform secure storage failure: " + description);
}

// D-Bus carries attribute values as UTF-8 strings without NUL; anything else
// would be refused by GLib with a critical warning rather than an error.
std::optional<KovraError> check_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || !kovra_core::encoding::is_valid_utf8(name)) {
    return KovraError(ErrorCode::VaultUnavailable,
                      "Platform secure storage failure: the entry name is not valid text");
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<SecretString>> SecretServiceStore::get(std::string_view name) {
  if (auto bad = check_name(name)) return *bad;
  const std::string account(name);
  const Attributes attrs = attributes(account);
  GError* raw_error = nullptr;
  SecretValue* value =
      secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (error) return from_gerror(error.get());
  if (value == nullptr) return std::optional<SecretString>{};

  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  SecretString out;
  out.reserve(length);
  out.append(std::string_view(bytes, length));
  // libsecret keeps the secret in non-pageable memory and wipes it on unref.
  secret_value_unref(value);
  return std::optional<SecretString>(std::move(out));
}

Result<void> SecretServiceStore::set(std::string_view name, std::string_view value) {
  if (auto bad = check_name(name)) return *bad;
  const std::string account(name);
  const Attributes attrs = attributes(account);
  GError* raw_error = nullptr;

  // An item with the two attributes may exist without our schema's name (one
  // made by secret-tool, say), and the service's own replace only matches
  // identical attribute sets: update whatever item matches in place, so that
  // a name never ends up with two items, and add one only when none does.
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
  if (raw_error != nullptr) return from_gerror(ErrorPtr(raw_error).get());
  GList* found = secret_service_search_sync(
      service, schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      &raw_error);
  g_object_unref(service);
  if (raw_error != nullptr) return from_gerror(ErrorPtr(raw_error).get());
  const std::unique_ptr<GList, void (*)(GList*)> items(
      found, [](GList* l) { g_list_free_full(l, g_object_unref); });

  SecretValue* secret =
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  if (items) {
    secret_item_set_secret_sync(SECRET_ITEM(items->data), secret, nullptr, &raw_error);
    // Duplicates left by other tools would make lookups pick at random.
    for (GList* extra = items->next; extra != nullptr && raw_error == nullptr;
         extra = extra->next) {
      secret_item_delete_sync(SECRET_ITEM(extra->data), nullptr, nullptr);
    }
  } else {
    const std::string label = "Kovra Desktop: " + account;
    secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), secret, nullptr, &raw_error);
  }
  secret_value_unref(secret);
  const ErrorPtr error(raw_error);
  if (error) return from_gerror(error.get());
  return {};
}

Result<void> SecretServiceStore::remove(std::string_view name) {
  if (auto bad = check_name(name)) return *bad;
  const std::string account(name);
  const Attributes attrs = attributes(account);
  GError* raw_error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (error) return from_gerror(error.get());
  return {};
}

Result<void> SecretServiceStore::clear() {
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  static const std::string service(kovra_core::vault::kServiceName);
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  GError* raw_error = nullptr;
  // Every item with the service attribute, whatever its account.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw_error);
  const ErrorPtr error(raw_error);
  if (error) return from_gerror(error.get());
  return {};
}

void register_secret_service() {
  kovra_core::vault::register_keychain([] { return std::make_shared<SecretServiceStore>(); });
}

}  // namespace kovra_platform
