#pragma once

// The Modbus transport: TCP, or a serial line with RTU or ASCII framing.
//
// At construction the driver checks the device's settings, prepares its client
// and packs every readable variable of the protocol's table into as few read
// requests as the grouping limits allow. Each sync_data carries out the queued
// writes, then runs every read request once.
//
// Several devices may hang on one serial line. They share one client and one
// port lock (the serial pool), so only one of them talks on the line at a time;
// the first device on a port decides its line settings.
//
// Lock order: device lock -> pool lock -> port lock. The pool lock is never
// taken while a port lock is held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drivers/driver_interface.h"
#include "drivers/modbus_client.h"

namespace tessivar {

class DeviceData;

// One read request and the variables it serves.
struct ModbusReadTask {
    struct Request {
        int func = 0;     // 1 coils, 2 discrete inputs, 3 holding, 4 input registers; 0: unreadable variable
        int reg_addr = 0; // first address
        int reg_num = 0;  // registers or bits
    };
    std::vector<std::string> var_id_list; // in grouping order
    std::vector<int> offset_list;         // each variable's distance from reg_addr
    Request mdb_task;
};

// Groups the readable variables of a table into read requests: same function,
// sorted by address, a gap of at most "max_gap" (default 10) from the end of the
// request so far, and a request not yet "max_regs" (default 125) long before a
// variable joins; both limits count bits × 16 for functions 1 and 2. A join that
// would take the request past what one Modbus request can carry (125 registers,
// 2000 bits) opens a new request instead. A variable whose "rFunc", "rAddr" or
// "bytes" cannot be read gets a request of its own with func 0, after all the
// others: it fails every pass, once the readable variables are stored.
std::vector<ModbusReadTask> gen_modbus_task_list(const Json& protocol);

// The values one answer gives, in the task's order. error is set when a
// variable could not be decoded (missing "sbit"/"ebit", registers outside the
// answer...): the values before it are good and the pass fails there.
struct ModbusDecoded {
    std::vector<std::pair<std::string, Json>> values;
    std::optional<std::string> error;
};
ModbusDecoded process_response_data(const ModbusReadTask& task, const ModbusAnswer& answer, const Json& protocol);

// The request that carries out a write of target to the variable entry, or
// nullopt when the write is dropped (no "wAddr", a function or type that cannot
// be written). A function-6 write of a bit field takes the register's other bits
// from the store value named by the entry's "name" (0 without one). Throws
// std::runtime_error when the write cannot be made (target not a number...).
std::optional<ModbusRequest> plan_modbus_write(const Json& entry, const Json& target, const DeviceData& store,
                                               std::uint8_t unit);

// Whether target can be written to the variable entry: a number (or a
// number's text, or a boolean) that fits the register field or type the entry
// writes. Throws std::invalid_argument naming the fault; a value that passes is
// never wrapped or cut into another one.
void check_modbus_write(const Json& entry, const Json& target);

class ModbusDriver final : public DriverInterface {
public:
    // Throws std::runtime_error with the user-facing message for unusable settings.
    ModbusDriver(const Json& config, const Json& protocol, DeviceData& dev_data);
    ~ModbusDriver() override;

    ModbusDriver(const ModbusDriver&) = delete;
    ModbusDriver& operator=(const ModbusDriver&) = delete;

    bool connect() override;
    void check_write(const std::string& key, const Json& value) const override;
    bool disconnect() override;
    bool sync_data() override;

    const std::vector<ModbusReadTask>& poll_tasks() const { return poll_tasks_; }

    // How many drivers hold the shared client of a serial port; 0 when the port
    // is not open in the pool.
    static int serial_pool_references(const std::string& port);

private:
    class SerialPortReference;

    bool check_set_data();
    bool execute_poll_tasks();
    std::uint8_t unit() const;

    const Json protocol_;
    DeviceData& dev_data_;
    bool connected_ = false;
    bool is_serial_ = false;
    std::string serial_port_;
    std::optional<int> device_id_; // the unit address; unusable when outside 0..255
    std::shared_ptr<ModbusClient> client_;
    std::shared_ptr<std::mutex> serial_lock_;
    std::unique_ptr<SerialPortReference> pool_reference_;
    std::vector<ModbusReadTask> poll_tasks_;
};

} // namespace tessivar
