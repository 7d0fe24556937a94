#pragma once

// The registers, coils and discrete inputs of one simulated unit, laid out by a
// variable table of protocol_modbus.json: model values are encoded where the
// table says the driver will find them, and the writable variables are read
// back (with the driver's own decoder) after a client wrote.

#include <map>
#include <memory>
#include <string>

#include <modbus.h>

#include "utils/json_util.h"

namespace tessivar::sim {

struct MappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingDeleter>;

class RegisterBank {
public:
    explicit RegisterBank(Json table);

    modbus_mapping_t& mapping() { return *mapping_; }

    // Encodes every variable of the table that values has, except mapped ones
    // (they are derived from another variable's raw field).
    void store(const std::map<std::string, double>& values);

    // The writable variables ("wAddr") as a client would read them now.
    std::map<std::string, double> writable_values() const;

private:
    void encode(const std::string& id, const Json& entry, double value);

    const Json table_;
    Mapping mapping_;
};

} // namespace tessivar::sim
