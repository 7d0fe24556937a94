#pragma once

// Page 0 of the main window: one card per configured device, in device-list
// order, flowing into as many rows as the width allows and scrolling vertically.

#include <QList>
#include <QWidget>

class QScrollArea;

namespace tessivar {
class DeviceManager;
}

namespace tessivar::gui {

class DeviceCard;
class FlowLayout;

class OverviewPage : public QWidget {
    Q_OBJECT
public:
    explicit OverviewPage(DeviceManager& device_manager, QWidget* parent = nullptr);

    void addDeviceCard(const QString& device_id, const QString& name);
    // Destroys every card and makes them again from the device list.
    void reloadDevices();

    QList<DeviceCard*> cards() const;
    FlowLayout* flow_layout() const { return flow; }
    QWidget* content() const { return content_; }
    QScrollArea* scroll_area() const { return scroll; }

signals:
    void sigDeviceClicked(const QString& device_id);

public slots:
    void navigateToDeviceList(const QString& device_id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void add_cards_from_list();

    DeviceManager& device_manager;
    QScrollArea* scroll = nullptr;
    QWidget* content_ = nullptr;
    FlowLayout* flow = nullptr;
};

} // namespace tessivar::gui
