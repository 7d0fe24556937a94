// The Windows back end: generic credentials of the Credential Manager, one per
// entry under the target "Tessivar/<entry>", kept for this user on this
// computer. The secret is the credential's blob, as UTF-8 bytes.

#include "utils/credential_store.h"

#include <memory>
#include <stdexcept>

#include <windows.h>
#include <wincred.h>

#include "utils/wide_text_win.h"
#include "utils/secure_zero.h"

namespace tessivar {
namespace {

std::wstring target_of(const std::string& entry)
{
    return to_wide("Tessivar/" + entry);
}

// Wipes the secret the system handed us before giving the memory back.
struct CredentialFreer {
    void operator()(PCREDENTIALW credential) const
    {
        if (credential->CredentialBlob != nullptr)
            secure_zero(credential->CredentialBlob, credential->CredentialBlobSize);
        ::CredFree(credential);
    }
};
using UniqueCredential = std::unique_ptr<CREDENTIALW, CredentialFreer>;

[[noreturn]] void fail(const char* what, const std::string& entry)
{
    throw std::runtime_error(std::string(what) + " " + entry + " failed: error " + std::to_string(::GetLastError()));
}

class CredentialManagerStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& entry) override
    {
        PCREDENTIALW raw = nullptr;
        if (!::CredReadW(target_of(entry).c_str(), CRED_TYPE_GENERIC, 0, &raw))
            return std::nullopt;
        const UniqueCredential credential(raw);
        return std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    }

    void write(const std::string& entry, const std::string& secret) override
    {
        if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
            throw std::invalid_argument("the secret for " + entry + " is too long for the Credential Manager");
        std::wstring target = target_of(entry);
        std::string blob = secret;
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        const BOOL written = ::CredWriteW(&credential, 0);
        secure_zero(blob.data(), blob.size());
        if (!written)
            fail("storing", entry);
    }

    void remove(const std::string& entry) override
    {
        if (!::CredDeleteW(target_of(entry).c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND)
            fail("removing", entry);
    }
};

} // namespace

std::unique_ptr<CredentialStore> make_system_credential_store()
{
    // A logon session without credentials (some service accounts) cannot
    // use the Credential Manager; the file store serves there.
    PCREDENTIALW raw = nullptr;
    const bool found = ::CredReadW(target_of("probe").c_str(), CRED_TYPE_GENERIC, 0, &raw);
    const DWORD error = ::GetLastError();
    const UniqueCredential probe(raw);
    if (!found && error != ERROR_NOT_FOUND)
        return nullptr;
    return std::make_unique<CredentialManagerStore>();
}

} // namespace tessivar
