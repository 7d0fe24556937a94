#pragma once

// Data monitor options for tests: its files where the test says, and every way
// out of the process closed — commands recorded, never run; no broadcast, no
// ESXi host, no application touched.

#include <filesystem>
#include <memory>

#include "data_monitor.h"
#include "support/recording_runner.h"

namespace tessivar::test {

inline DataMonitor::Options sealed_monitor_options(const std::filesystem::path& config_dir,
                                                   const std::filesystem::path& history_path)
{
    DataMonitor::Options options;
    options.config_path = config_dir / "shutdown_config.json";
    options.mail_config_path = config_dir / "mail_config.json";
    options.history_path = history_path;
    options.command_runner = std::make_shared<RecordingRunner>();
    options.broadcast = [](const std::string&) {};
    options.esxi_shutdown = [](const Json&) {};
    options.app_auto_saver = [] { return std::unique_ptr<AppAutoSaver>(); };
    return options;
}

} // namespace tessivar::test
