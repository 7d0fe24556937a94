#pragma once

// Answers one request PDU from a register map, as a Modbus server does: the
// framing that carried it (our ASCII lines) is the caller's business.

#include <modbus.h>

#include "drivers/modbus_codec.h"

namespace tessivar::sim {

// The answer PDU; an exception answer for an unknown function (01), a bad
// quantity or value (03) or an address outside the map (02).
Bytes serve_pdu(ByteView request, modbus_mapping_t& mapping);

// True for the functions that change the map (5, 6, 15, 16).
bool is_write_function(std::uint8_t function);

} // namespace tessivar::sim
