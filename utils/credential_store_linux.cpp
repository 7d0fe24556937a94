#include "utils/credential_store.h"

namespace tessivar {

// Secret Service back end: to be filled in; until then the file store is used.
std::unique_ptr<CredentialStore> make_system_credential_store()
{
    return nullptr;
}

} // namespace tessivar
