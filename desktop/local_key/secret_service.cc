// The keyring through the desktop's Secret Service (libsecret).
//
// A Secret Service answers a search over a locked collection with nothing, or
// with items it will not open: either would read like an absent entry, and an
// absent entry may lead the caller to make a new key. So a read reports a
// failure, never absence, whenever a matching item or any collection is
// locked; it never asks the user to unlock (no prompt from a start-up step).
#include <libsecret/secret.h>

#include <string>

#include "desktop/local_key/keyring.h"

namespace talvir::desktop::local_key {
namespace {

const SecretSchema* schema() {
  // Matched by the two attributes only, so entries stored under another
  // schema name with the same service and user name are found too.
  static const SecretSchema s = {"org.talvir.desktop.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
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

std::string take_message(GError* e) {
  std::string m = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

struct ServiceRef {
  SecretService* p = nullptr;
  ~ServiceRef() {
    if (p) g_object_unref(p);
  }
};

struct Attributes {
  GHashTable* t;
  Attributes(const std::string& service, const std::string& user)
      : t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(t, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(t, g_strdup("username"), g_strdup(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(t); }
};

// A fresh connection per operation: cached proxies would keep lock states
// from an earlier moment.
Result<void, std::string> open_service(ServiceRef& ref) {
  GError* e = nullptr;
  ref.p = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!ref.p) return err("entry: " + take_message(e));
  return {};
}

// Whether any collection of the service is locked, asked of the service now.
Result<bool, std::string> any_collection_locked(SecretService* service) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* conn = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);
  GError* e = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(conn, name, g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  if (!reply) return err("read: " + take_message(e));
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE("ao"))) {
    g_variant_unref(boxed);
    return err(std::string("read: unexpected collection list"));
  }
  bool locked = false;
  std::string failure;
  GVariantIter it;
  g_variant_iter_init(&it, boxed);
  const char* path = nullptr;
  while (!locked && failure.empty() && g_variant_iter_next(&it, "&o", &path)) {
    GVariant* r = g_dbus_connection_call_sync(conn, name, path, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (!r) {
      failure = take_message(e);
      e = nullptr;
      break;
    }
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // Anything but a plain "false" counts as locked.
    locked = !g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  g_variant_unref(boxed);
  if (!failure.empty()) return err("read: " + failure);
  return locked;
}

class SecretServiceKeyring : public KeyringStore {
 public:
  explicit SecretServiceKeyring(std::string service) : service_(std::move(service)) {}

  Result<std::optional<SecretBytes>, std::string> read(std::string_view entry) override {
    ServiceRef svc;
    TALVIR_TRY_VOID(open_service(svc));
    Attributes attrs(service_, std::string(entry));
    GError* e = nullptr;
    GList* items = secret_service_search_sync(
        svc.p, schema(), attrs.t, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &e);
    if (e) return err("read: " + take_message(e));
    std::optional<SecretBytes> found;
    bool saw_locked = false;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        saw_locked = true;
        continue;
      }
      if (found) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) {
        saw_locked = true;  // present but its secret would not load
        continue;
      }
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      found = SecretBytes(ByteView(reinterpret_cast<const uint8_t*>(data), len));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (found) return found;
    if (saw_locked) return err(std::string("read: the entry is locked"));
    TALVIR_TRY(locked, any_collection_locked(svc.p));
    if (locked) return err(std::string("read: the keyring is locked"));
    return std::optional<SecretBytes>();
  }

  Result<void, std::string> write(std::string_view entry, ByteView secret) override {
    ServiceRef svc;
    TALVIR_TRY_VOID(open_service(svc));
    Attributes attrs(service_, std::string(entry));
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    std::string label = service_ + " " + std::string(entry);
    GError* e = nullptr;
    gboolean ok = secret_service_store_sync(svc.p, schema(), attrs.t, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                            nullptr, &e);
    secret_value_unref(value);
    if (!ok) return err("write: " + take_message(e));
    return {};
  }

  Result<void, std::string> erase(std::string_view entry) override {
    ServiceRef svc;
    TALVIR_TRY_VOID(open_service(svc));
    Attributes attrs(service_, std::string(entry));
    GError* e = nullptr;
    secret_service_clear_sync(svc.p, schema(), attrs.t, nullptr, &e);
    // FALSE without an error means there was nothing to remove.
    if (e) return err("erase: " + take_message(e));
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<KeyringStore> secret_service_keyring(std::string service) {
  return std::make_shared<SecretServiceKeyring>(std::move(service));
}

Result<bool, std::string> secret_service_locked() {
  ServiceRef svc;
  TALVIR_TRY_VOID(open_service(svc));
  return any_collection_locked(svc.p);
}

}  // namespace talvir::desktop::local_key
