#pragma once

// Per device, the alarm level of each alarm variable, ten variables a page. The
// levels are stored in the device's list entry ("alarm_levels") by the device
// manager; the dialog saves by itself.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>

#include "utils/json_util.h"

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace tessivar {
class DataMonitor;
class DeviceManager;
} // namespace tessivar

namespace tessivar::gui {

class AlarmLevelSettingsDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int page_size = 10;

    AlarmLevelSettingsDialog(DeviceManager& device_manager, DataMonitor& data_monitor, QWidget* parent = nullptr);

    int current_page() const { return current_page_; }
    int total_pages() const { return total_pages_; }

    void save_config();

private:
    void on_device_changed();
    void go_to_page(int page);
    void build_page();
    // The stored levels with the choices made so far laid over them.
    Json levels_with_choices(const std::string& device_id, const std::vector<std::pair<std::string, Json>>& stored) const;
    std::vector<std::pair<std::string, Json>> read_alarm_list(const std::string& device_id) const;

    DeviceManager& device_manager_;
    std::optional<std::string> selected_device_id_;
    std::vector<std::pair<std::string, Json>> alarm_list_; // as the device manager gives them
    int current_page_ = 1;
    int total_pages_ = 0;
    // Choices not yet saved: device identifier -> variable -> level. They outlive
    // a change of page or device, so that nothing chosen is silently dropped.
    std::map<std::string, std::map<std::string, int>> choices_;

    QComboBox* device_combo_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* prev_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QLabel* page_label_ = nullptr;
    QSpinBox* page_spin_ = nullptr;
};

} // namespace tessivar::gui
