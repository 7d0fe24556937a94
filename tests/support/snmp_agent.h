#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/test_env.h"

namespace tessivar::test {

// A private snmpd on a free UDP port of 127.0.0.1, configured from
// tests/peers/snmp: communities "public" and "upsread", SNMPv3 users for every
// authentication and privacy protocol (see snmpd.conf.in), and the UPS-MIB
// subtree .1.3.6.1.2.1.33 served from a values file the test can replace while
// the agent runs. Killed with its process group when the object goes away.
class SnmpAgent {
public:
    SnmpAgent();
    ~SnmpAgent();

    int port() const { return port_; }

    // Replaces what the agent serves under .1.3.6.1.2.1.33; one line per
    // object: ".OID TYPE VALUE" (integer, gauge, counter, timeticks, string...).
    // The next request sees it.
    void set_values(const std::string& lines);

    // The agent stops answering (SIGSTOP) and comes back (SIGCONT).
    void pause();
    void resume();

    std::string output() const;

    // The values file shipped with the peer scripts.
    static std::string default_values();

private:
    TempDir dir_{"snmpd"};
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace tessivar::test
