// The macOS back end: generic passwords in the user's Keychain, service
// "Tessivar", account = the entry name. The secret is the item's data, as
// UTF-8 bytes.

#include "utils/credential_store.h"

#include <memory>
#include <stdexcept>
#include <type_traits>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace tessivar {
namespace {

// Deleter for Core Foundation objects; a null reference is skipped because CFRelease must not be
// given null.
struct CfReleaser {
    void operator()(CFTypeRef object) const
    {
        if (object != nullptr)
            CFRelease(object);
    }
};
// Owning pointer for any CF reference type: CfPtr<CFStringRef> holds the pointee type and releases
// it through CfReleaser.
template <typename Ref>
using CfPtr = std::unique_ptr<std::remove_pointer_t<Ref>, CfReleaser>;

// Builds a CF string from the UTF-8 bytes of text; bytes that are not valid UTF-8 make the call
// return null, which becomes std::invalid_argument, so callers never receive an empty pointer.
CfPtr<CFStringRef> cf_string(const std::string& text)
{
    CfPtr<CFStringRef> string(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
    if (!string)
        throw std::invalid_argument("not UTF-8: a Keychain entry name");
    return string;
}

// The attributes that name one item: class, service and account.
CfPtr<CFMutableDictionaryRef> item_query(const std::string& entry)
{
    CfPtr<CFMutableDictionaryRef> query(
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!query)
        throw std::runtime_error("out of memory");
    // The dictionary retains its keys and values through the CFType callbacks, so these strings
    // can be released when the function returns while the query still holds them.
    const auto service = cf_string("Tessivar");
    const auto account = cf_string(entry);
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
    return query;
}

[[noreturn]] void fail(const char* what, const std::string& entry, OSStatus status)
{
    throw std::runtime_error(std::string(what) + " " + entry + " in the Keychain failed: status " +
                             std::to_string(static_cast<long>(status)));
}

// errSecSuccess with the secret, errSecItemNotFound, or another status.
OSStatus copy_secret(const std::string& entry, std::string& secret)
{
    const auto query = item_query(entry);
    // Asks for the item's data and for one match only, so a success yields a single CFData rather
    // than an array.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef raw = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &raw);
    // Owning the result at once releases it on every path, including a failing status that left it
    // null.
    const CfPtr<CFTypeRef> result(raw);
    if (status == errSecSuccess) {
        // A success that brought no data is reported as errSecDecode, which read then treats as no
        // secret.
        if (!result || CFGetTypeID(result.get()) != CFDataGetTypeID())
            return errSecDecode;
        const auto data = static_cast<CFDataRef>(result.get());
        secret.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(CFDataGetLength(data)));
    }
    return status;
}

class KeychainStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& entry) override
    {
        std::string secret;
        // Every status other than success, whether not found, locked or unreachable, reads as no
        // secret.
        if (copy_secret(entry, secret) != errSecSuccess)
            return std::nullopt;
        return secret;
    }

    void write(const std::string& entry, const std::string& secret) override
    {
        const CfPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                                 static_cast<CFIndex>(secret.size())));
        if (!data)
            throw std::runtime_error("out of memory");
        const auto query = item_query(entry);
        const CfPtr<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        if (!changes)
            throw std::runtime_error("out of memory");
        CFDictionarySetValue(changes.get(), kSecValueData, data.get());

        // Updating first replaces the data of an existing item in place; only a missing item leads
        // to an add.
        OSStatus status = SecItemUpdate(query.get(), changes.get());
        if (status == errSecItemNotFound) {
            // SecItemAdd takes the naming attributes and the data in one dictionary, so the data
            // joins the query here.
            CFDictionarySetValue(query.get(), kSecValueData, data.get());
            status = SecItemAdd(query.get(), nullptr);
        }
        if (status != errSecSuccess)
            fail("storing", entry, status);
    }

    void remove(const std::string& entry) override
    {
        // A missing item counts as already removed; any other failure throws.
        const OSStatus status = SecItemDelete(item_query(entry).get());
        if (status != errSecSuccess && status != errSecItemNotFound)
            fail("removing", entry, status);
    }
};

} // namespace

std::unique_ptr<CredentialStore> make_system_credential_store()
{
    // A process without a user's Keychain (a daemon outside a login session)
    // gets another status than found / not found; the file store serves there.
    std::string ignored;
    // Finding the probe entry and not finding it both show that the Keychain answers.
    const OSStatus status = copy_secret("probe", ignored);
    if (status != errSecSuccess && status != errSecItemNotFound)
        return nullptr;
    return std::make_unique<KeychainStore>();
}

} // namespace tessivar
