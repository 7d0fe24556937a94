/*
 * Secrets sit behind one store shared by the whole process. credential_store() picks it on first
 * use: a store set by set_credential_store, else the system store, else a JSON file at the path
 * set_credential_fallback_file gives. The file store keeps every entry in one JSON object; under
 * its own mutex it reloads the file on each call and rewrites the whole file on each change. A
 * file that cannot be parsed is moved aside and begun afresh; one that cannot be read makes writes
 * throw and reads find nothing.
 */
#include "utils/credential_store.h"

#include <iostream>
#include <mutex>
#include <stdexcept>

#include "utils/json_util.h"
#include "utils/kept_aside.h"
#include "utils/report_once.h"

namespace tessivar {

std::string credential_entry::snmp_key(const std::string& device_id, const std::string& key_name)
{
    // For device "ups1" and key "auth" this gives "snmp/ups1/auth".
    return "snmp/" + device_id + "/" + key_name;
}

namespace {

class FileCredentialStore final : public CredentialStore {
public:
    explicit FileCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

    std::optional<std::string> read(const std::string& entry) override
    {
        std::lock_guard lock(mutex_);
        // Reads never throw for a damaged or unreadable file, they just find nothing; a value that
        // is not a string is not found either.
        const Json all = load(false);
        const auto it = all.find(entry);
        if (it == all.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    void write(const std::string& entry, const std::string& secret) override
    {
        std::lock_guard lock(mutex_);
        // Loading, changing and storing all happen under mutex_, so two writes in this process
        // cannot drop each other's entries.
        Json all = load(true);
        all[entry] = secret;
        store(all);
    }

    void remove(const std::string& entry) override
    {
        std::lock_guard lock(mutex_);
        Json all = load(true);
        // When the entry was not there, nothing is written.
        if (all.erase(entry) > 0)
            store(all);
    }

private:
    // The stored secrets. A file that cannot be parsed is kept aside (its secrets
    // may still be recovered from it) rather than rewritten with only the new one;
    // one that cannot be read is never written over (for_write: throws).
    Json load(bool for_write) const
    {
        std::error_code ec;
        // A missing file is an empty store; if the check itself fails, the read below is tried so
        // that its error decides.
        if (!std::filesystem::exists(path_, ec) && !ec)
            return Json::object();
        std::string why;
        try {
            Json all = read_json_file(path_);
            if (all.is_object())
                return all;
            why = "its top level is not an object";
        } catch (const Json::exception& error) {
            why = error.what();
        } catch (const std::exception& error) {
            if (for_write)
                throw std::runtime_error(std::string("cannot read the credential file: ") + error.what());
            return Json::object();
        }
        // Once the bad file is moved aside, an empty object is returned and the next store begins
        // a new file holding only the new entry.
        if (const auto kept = keep_aside(path_)) {
            report_once(path_.string(), "cannot be used (" + why + "); it is kept as " + kept->string()
                                            + " and a new credential file is begun");
            return Json::object();
        }
        // A file that can be neither parsed nor moved aside would be lost if written over, so
        // writes throw and reads see it as empty.
        if (for_write)
            throw std::runtime_error("the credential file cannot be used (" + why + ") nor moved aside");
        return Json::object();
    }

    void store(const Json& all) const
    {
        try {
            // The folder is created on the first write.
            std::filesystem::create_directories(path_.parent_path());
            write_json_file(path_, all); // created with mode 0600
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("cannot write the credential file: ") + e.what());
        }
    }

    std::filesystem::path path_;
    std::mutex mutex_;
};

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
std::function<std::filesystem::path()> g_fallback_file;

} // namespace

std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path path)
{
    return std::make_unique<FileCredentialStore>(std::move(path));
}

void set_credential_fallback_file(std::function<std::filesystem::path()> locate)
{
    std::lock_guard lock(g_store_mutex);
    g_fallback_file = std::move(locate);
}

void set_credential_store(std::shared_ptr<CredentialStore> store)
{
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

CredentialStore& credential_store()
{
    std::lock_guard lock(g_store_mutex);
    // The choice is made once and kept; changing the fallback locator later does not affect a
    // store already chosen.
    if (!g_store) {
        if (auto system = make_system_credential_store()) {
            g_store = std::move(system);
        } else {
            if (!g_fallback_file)
                throw std::runtime_error("no system credential store is reachable and no file is set for secrets");
            const auto path = g_fallback_file();
            std::cout << "No system credential store is reachable; secrets are kept in " << path.string()
                      << " (readable by its owner only)" << std::endl;
            g_store = make_file_credential_store(path);
        }
    }
    return *g_store;
}

} // namespace tessivar
