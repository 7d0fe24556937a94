#pragma once

#include <QWidget>

class QLabel;

namespace tessivar::gui {

// One row of the device list: a status dot and the device name. A device that
// is offline when the list is built shows red; a refresh that still finds it
// offline turns the dot black, so a person can tell "never seen since the list
// was loaded" from "seen offline by the last refresh".
class DeviceListItem : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* ONLINE_STYLE = "border-radius:5px;background:#4CAF50;";
    static constexpr const char* OFFLINE_AT_START_STYLE = "border-radius:5px;background:#F44336;";
    static constexpr const char* OFFLINE_STYLE = "border-radius:5px;background:#000000;";

    explicit DeviceListItem(const QString& name, bool online = true, QWidget* parent = nullptr);

    void setOnline(bool online);

    QLabel* name_label() const { return name_label_; }
    QLabel* status_dot() const { return status_dot_; }

private:
    QLabel* status_dot_;
    QLabel* name_label_;
};

} // namespace tessivar::gui
