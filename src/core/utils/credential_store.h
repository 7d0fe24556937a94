#pragma once

// The protected per-user store for secrets: the mail password, the ESXi password
// and the SNMP v3 keys. Settings files hold empty texts in their place.
//
// Each system has one back end (Secret Service on Linux, Credential Manager on
// Windows, Keychain on macOS). Where the system store cannot be reached (a
// headless Linux server has no D-Bus session) a file readable only by its owner
// under the user-data config folder takes its place.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessivar {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under entry, or nullopt when there is none or the store
    // cannot be read.
    virtual std::optional<std::string> read(const std::string& entry) = 0;

    // Stores (or replaces) the secret. Throws std::runtime_error when it cannot.
    virtual void write(const std::string& entry, const std::string& secret) = 0;

    // Removes the entry; an absent entry is not an error. Throws on failure.
    virtual void remove(const std::string& entry) = 0;
};

// Entry names, one place for all of them.
namespace credential_entry {
inline const std::string kMailPassword = "mail/password";
inline const std::string kEsxiPassword = "esxi/password";
std::string snmp_key(const std::string& device_id, const std::string& key_name);
} // namespace credential_entry

// The process-wide store, chosen on first use: the system's store when it answers,
// else the owner-only file that set_credential_fallback_file names (said once on
// standard output). Throws std::runtime_error when neither is there.
CredentialStore& credential_store();

// Where the owner-only file lives; asked only when the system's store cannot be
// reached. Set at start-up by whoever knows the program's folders.
void set_credential_fallback_file(std::function<std::filesystem::path()> locate);

// Replaces the process-wide store (tests, and the choice made at start-up).
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The owner-only JSON file back end.
std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path path);

// The system's store, or nullptr when it cannot be reached. Implemented once per
// system in credential_store_<system>.cpp.
std::unique_ptr<CredentialStore> make_system_credential_store();

} // namespace tessivar
