// tessivar-ups-password NAME           reads the password from standard input
// tessivar-ups-password --remove NAME  forgets it
//
// The password of a user of "ups_protocol" in server_config.json goes to the
// credential store, never into the settings file; run this as the user
// Tessivar runs as. Read from standard input so that it stays out of the
// process list and the shell history.

#include <iostream>
#include <string>

#include "file_path_manager.h"
#include "server/ups_protocol_settings.h"
#include "utils/credential_store.h"

int main(int argc, char** argv)
{
    using namespace tessivar;
    const std::string usage = "usage: tessivar-ups-password [--remove] NAME  (the password is read from standard input)\n";
    const bool remove = argc == 3 && std::string(argv[1]) == "--remove";
    if (!(argc == 2 || remove) || std::string(argv[argc - 1]).empty() || argv[argc - 1][0] == '-') {
        std::cerr << usage;
        return 2;
    }
    const std::string name = argv[argc - 1];
    try {
        paths::use_standard_locations(); // the same store, or fallback file, as the program's
        if (remove) {
            credential_store().remove(ups_protocol_password_entry(name));
            std::cout << "Removed the password of " << name << std::endl;
            return 0;
        }
        std::string password;
        if (!std::getline(std::cin, password) || password.empty()) {
            std::cerr << "tessivar-ups-password: no password on standard input\n";
            return 1;
        }
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        credential_store().write(ups_protocol_password_entry(name), password);
        std::cout << "Stored the password of " << name << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tessivar-ups-password: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
