// The Secret Service back end (GNOME Keyring, KWallet and others speak it).
//
// Every call is synchronous but bounded: a service that has hung would
// otherwise hold the caller for the D-Bus default of 2 x 25 s, so each call
// gets a GCancellable that a watchdog cancels after kCallLimit. When no
// service answers at start (no D-Bus session on a headless server) the
// factory returns nullptr and the owner-only file is used instead.

#include "utils/credential_store.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <libsecret/secret.h>

namespace tessivar {
namespace {

constexpr std::chrono::milliseconds kCallLimit{2000};

const SecretSchema* credential_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.tessivar.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFreer {
    void operator()(GError* error) const { g_error_free(error); }
};
using UniqueError = std::unique_ptr<GError, ErrorFreer>;

struct SecretFreer {
    void operator()(gchar* secret) const { secret_password_free(secret); } // wipes it first
};
using UniqueSecret = std::unique_ptr<gchar, SecretFreer>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// A GCancellable that is cancelled when the call it guards takes longer than
// the limit. Created right before the call, destroyed right after it.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()),
          watchdog_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!finished_changed_.wait_for(lock, limit, [this] { return finished_; }))
                  g_cancellable_cancel(cancellable_.get());
          })
    {
    }
    ~CallDeadline()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        finished_changed_.notify_all();
        watchdog_.join();
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* get() const { return cancellable_.get(); }

private:
    std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
    std::thread watchdog_; // last: it uses the members above
};

std::string describe(const GError* error)
{
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

class SecretServiceStore final : public CredentialStore {
public:
    // Lookup of an absent item: nullopt and no error. A locked collection
    // reads the same way.
    std::optional<std::string> read(const std::string& entry) override
    {
        std::lock_guard lock(mutex_);
        auto [secret, error] = lookup(entry);
        if (error || !secret)
            return std::nullopt;
        return std::string(secret.get());
    }

    void write(const std::string& entry, const std::string& secret) override
    {
        if (secret.find('\0') != std::string::npos)
            throw std::invalid_argument("a secret cannot hold a NUL character");
        std::lock_guard lock(mutex_);
        const CallDeadline deadline(kCallLimit);
        GError* raw_error = nullptr;
        const std::string label = "Tessivar: " + entry;
        const gboolean stored =
            secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                       deadline.get(), &raw_error, "entry", entry.c_str(), nullptr);
        const UniqueError error(raw_error);
        if (!stored || error)
            throw std::runtime_error("the Secret Service did not store " + entry + ": " + describe(error.get()));
    }

    void remove(const std::string& entry) override
    {
        std::lock_guard lock(mutex_);
        const CallDeadline deadline(kCallLimit);
        GError* raw_error = nullptr;
        secret_password_clear_sync(credential_schema(), deadline.get(), &raw_error, "entry", entry.c_str(), nullptr);
        const UniqueError error(raw_error);
        if (error)
            throw std::runtime_error("the Secret Service did not remove " + entry + ": " + describe(error.get()));
    }

    // Whether a service answers at all: a lookup that fails (no session bus,
    // no service on it, or no answer within the limit) says no.
    bool reachable()
    {
        std::lock_guard lock(mutex_);
        return !lookup("probe").second;
    }

private:
    std::pair<UniqueSecret, UniqueError> lookup(const std::string& entry)
    {
        const CallDeadline deadline(kCallLimit);
        GError* raw_error = nullptr;
        gchar* secret = secret_password_lookup_sync(credential_schema(), deadline.get(), &raw_error, "entry",
                                                    entry.c_str(), nullptr);
        return {UniqueSecret(secret), UniqueError(raw_error)};
    }

    std::mutex mutex_;
};

} // namespace

std::unique_ptr<CredentialStore> make_system_credential_store()
{
    auto store = std::make_unique<SecretServiceStore>();
    if (!store->reachable())
        return nullptr;
    return store;
}

} // namespace tessivar
