// The keychain on the freedesktop Secret Service (gnome-keyring, KWallet's bridge,
// KeePassXC), through libsecret's blocking calls.
//
// Lookups go through SecretService search rather than secret_password_lookup, because
// the latter answers "nothing" for an item it found but could not unlock; that would
// read as a missing item and lead callers to replace an existing key. Only unlock()
// asks to unlock; everything else reports a locked item as an error.

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keychain.h"

namespace corvane::platform {

namespace {

const SecretSchema* generic_schema() {
  // Matched by attributes only, so that items stored by other tools under the same
  // service and account (secret-tool, older builds) are found too.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

Error glib_error(const char* what, GError* error) {
  std::string text = std::string("keychain ") + what + " failed";
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return Error::message(text);
}

class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account),
        table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  std::string service_;
  std::string account_;
  GHashTable* table_;
};

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(SecretService* service) : service_(service) {}
  ~SecretServiceKeychain() override { g_object_unref(service_); }
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  Result<std::optional<SecretString>> get_password(std::string_view service,
                                                 std::string_view account) override {
    Attributes attributes(service, account);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service_, generic_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    if (error != nullptr) return glib_error("search", error);
    Result<std::optional<SecretString>> result = std::optional<SecretString>();
    bool saw_locked = false;
    for (GList* it = items; it != nullptr; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) {
        result = Error::message("keychain item has no readable secret");
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      result = std::optional<SecretString>(SecretString(std::string_view(bytes, length)));
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    if (result.ok() && !result->has_value() && saw_locked) {
      return Error::message("keychain item is locked");
    }
    return result;
  }

  // Stores the secret as the one item for service and account. An item stored by another
  // tool (secret-tool stores without the schema attribute) is not replaced by the keyring,
  // because its attributes differ; left in place it would shadow the new secret in every
  // lookup. So the new item is created first and every other matching item removed after.
  Status set_password(std::string_view service, std::string_view account,
                      std::string_view secret) override {
    Attributes attributes(service, account);
    std::string label = std::string(service) + ": " + std::string(account);
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) return glib_error("store", error);
    if (collection == nullptr) return Error::message("keychain store failed: no default collection");
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    SecretItem* created =
        secret_item_create_sync(collection, generic_schema(), attributes.get(), label.c_str(),
                                value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(collection);
    if (created == nullptr || error != nullptr) {
      if (created != nullptr) g_object_unref(created);
      return glib_error("store", error);
    }
    const std::string kept = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created));
    g_object_unref(created);

    GList* items = secret_service_search_sync(service_, generic_schema(), attributes.get(),
                                              SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) return glib_error("search", error);
    Status result = ok_status();
    for (GList* it = items; it != nullptr; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      if (kept == g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) continue;
      if (!secret_item_delete_sync(item, nullptr, &error) || error != nullptr) {
        result = glib_error("removing an older item", error);
        error = nullptr;
      }
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  Status delete_password(std::string_view service, std::string_view account) override {
    Attributes attributes(service, account);
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which counts as deleted.
    (void)secret_service_clear_sync(service_, generic_schema(), attributes.get(), nullptr,
                                    &error);
    if (error != nullptr) return glib_error("delete", error);
    return ok_status();
  }

  Status unlock(std::string_view service, std::string_view account) override {
    Attributes attributes(service, account);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service_, generic_schema(), attributes.get(),
                                              SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) return glib_error("search", error);
    GList* locked = nullptr;
    for (GList* it = items; it != nullptr; it = it->next) {
      if (secret_item_get_locked(SECRET_ITEM(it->data))) locked = g_list_prepend(locked, it->data);
    }
    Status result = ok_status();
    if (locked != nullptr) {
      // Shows the keyring's own prompt where a desktop session has one; without one the
      // prompt is dismissed at once.
      const gint unlocked =
          secret_service_unlock_sync(service_, locked, nullptr, nullptr, &error);
      if (error != nullptr) {
        result = glib_error("unlock", error);
      } else if (unlocked < static_cast<gint>(g_list_length(locked))) {
        result = Error::message("keychain unlock dismissed");
      }
      g_list_free(locked);
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  std::string_view backend_name() const override { return "secret-service"; }

 private:
  SecretService* service_;
};

// Without a session bus address GLib would try to autolaunch a bus through X11; a
// machine without a bus simply has no keychain.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec);
}

}  // namespace

Result<std::shared_ptr<Keychain>> connect_secret_service() {
  if (!session_bus_configured()) return Error::message("no session bus");
  GError* error = nullptr;
  // A private instance: the shared one of libsecret would outlive a bus that goes away.
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr,
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (service != nullptr) g_object_unref(service);
    return glib_error("connect", error);
  }
  return std::shared_ptr<Keychain>(std::make_shared<SecretServiceKeychain>(service));
}

}  // namespace corvane::platform
