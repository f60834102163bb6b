// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <memory>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "morvik/platform/environment.hpp"
#include "protection_key.hpp"
#include "release_with.hpp"

namespace morvik::platform::detail {

namespace {

// Limits the ownership question below, so that a bus that does not answer holds the caller up for
// one second at most at that step.
constexpr gint kProbeTimeoutMs = 1000;
constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const SecretSchema* keySchema() {
    static const SecretSchema schema = [] {
        // Zero-initialized, so the attribute after purpose has a null name, which is how libsecret
        // finds the end of the list. Being static, the schema outlives every call that is given
        // its address.
        SecretSchema s{};
        s.name = "org.morvik.DataProtection";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "purpose";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

using GObjectUnref = ReleaseWith<g_object_unref>;
using GErrorFree = ReleaseWith<g_error_free>;
using GHashTableUnref = ReleaseWith<g_hash_table_unref>;
using SecretValueUnref = ReleaseWith<secret_value_unref>;
using GVariantUnref = ReleaseWith<g_variant_unref>;

// The session bus address as GLib would find it, but only when it needs no auto-launching: a bus
// that is not already there means there is no Secret Service either.
std::optional<std::string> sessionBusAddress() {
    if (auto address = GetEnv("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
    if (auto runtime = GetEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        const std::string socketPath = *runtime + "/bus";
        struct stat st {};
        // Only an existing socket counts; a plain file or a missing path gives no address.
        if (::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socketPath;
    }
    return std::nullopt;
}

// True when something owns the Secret Service name right now (activation would start a daemon
// that may want to prompt for its password, so an unowned name counts as absent).
bool secretServiceRunning(const std::string& address) {
    GError* raw = nullptr;
    // A private connection, so closing it below does not disturb a bus connection shared with
    // other code in this process.
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!bus) return false;
    // GLib expects the error pointer to be null before each call; the first error now belongs to
    // the unique_ptr.
    raw = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, kProbeTimeoutMs, nullptr, &raw));
    error.reset(raw);
    // Closed before the reply is examined, so every way out below leaves no connection open.
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned == TRUE;
}

std::unique_ptr<GHashTable, GHashTableUnref> purposeAttributes(const std::string& purpose) {
    std::unique_ptr<GHashTable, GHashTableUnref> attributes(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    // The table frees its keys and values with g_free, so both must be heap copies; a literal here
    // would crash on release.
    g_hash_table_insert(attributes.get(), g_strdup("purpose"), g_strdup(purpose.c_str()));
    return attributes;
}

SecretService* asService(void* p) {
    return static_cast<SecretService*>(p);
}

}  // namespace

std::optional<SecretServiceKeyStore> SecretServiceKeyStore::Connect() {
    auto address = sessionBusAddress();
    // The check must come before secret_service_get_sync, which could otherwise start the service.
    if (!address || !secretServiceRunning(*address)) return std::nullopt;
    GError* raw = nullptr;
    // Returns a reference that the object built below takes over and its destructor drops.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (service == nullptr) return std::nullopt;
    return SecretServiceKeyStore(service);
}

SecretServiceKeyStore::SecretServiceKeyStore(SecretServiceKeyStore&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)) {}

SecretServiceKeyStore& SecretServiceKeyStore::operator=(SecretServiceKeyStore&& other) noexcept {
    // After the swap the other object holds the previous service and releases it when it is
    // destroyed; assigning to itself changes nothing.
    std::swap(service_, other.service_);
    return *this;
}

SecretServiceKeyStore::~SecretServiceKeyStore() {
    // A moved-from object holds null and has nothing to release.
    if (service_ != nullptr) g_object_unref(service_);
}

KeyringLookup SecretServiceKeyStore::Lookup(const std::string& purpose) {
    auto attributes = purposeAttributes(purpose);
    GError* raw = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked keyring would prompt; its items simply come without secrets.
    GList* items = secret_service_search_sync(
        asService(service_), keySchema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    KeyringLookup found;
    // Several items may match, so the loop goes on past locked ones and ones of the wrong size
    // until a usable key turns up. If the search failed, the list is null and the result stays
    // empty.
    for (GList* it = items; it != nullptr && !found.key; it = it->next) {
        auto* item = SECRET_ITEM(it->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
        // An item whose secret was not loaded has no value and is passed over.
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The length is checked because the item could hold anything: 31 or 33 bytes are skipped,
        // only 32 are accepted. The bytes are copied, since value releases its own at the end of
        // this round.
        if (bytes != nullptr && length == kProtectionKeySize) found.key.emplace(bytes, length);
    }
    g_list_free_full(items, g_object_unref);
    // With one locked item and one readable key, the key is what counts; locked stays true only
    // when no key was found.
    if (found.key) found.locked = false;
    return found;
}

bool SecretServiceKeyStore::Store(const std::string& purpose, const std::string& key) {
    GError* raw = nullptr;
    std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
        asService(service_), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    // Storing into a missing or locked default collection would prompt the user.
    if (!collection || secret_collection_get_locked(collection.get())) return false;

    std::unique_ptr<SecretValue, SecretValueUnref> value(
        secret_value_new(key.data(), static_cast<gssize>(key.size()), "application/octet-stream"));
    auto attributes = purposeAttributes(purpose);
    // Reset for the second call, as the first error, if there was one, is already owned.
    raw = nullptr;
    // An item in the collection with the same attributes is updated, so storing again for a
    // purpose does not pile up keys.
    const gboolean stored =
        secret_service_store_sync(asService(service_), keySchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  "Morvik data protection key", value.get(), nullptr, &raw);
    error.reset(raw);
    return stored == TRUE;
}

}  // namespace morvik::platform::detail
