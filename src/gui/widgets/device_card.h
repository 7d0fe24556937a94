#pragma once

// One device on the overview: its title and three live rows (communication,
// mains, battery charge), refreshed once a second while the card is shown. A
// click with any mouse button reports the device.

#include <QString>
#include <QTimer>
#include <QWidget>

class QGraphicsDropShadowEffect;
class QLabel;

namespace tessivar {
class DeviceManager;
}

namespace tessivar::gui {

class DeviceCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int MIN_WIDTH = 235;
    static constexpr int MIN_HEIGHT = 150;
    static constexpr int REFRESH_MS = 1000;

    DeviceCard(DeviceManager& device_manager, const QString& device_id, const QString& name,
               QWidget* parent = nullptr);

    // The title: the trimmed name, or "UPS" and the identifier's value plus one.
    static QString title_for(const QString& device_id, const QString& name);

    const QString& device_id() const { return device_id_; }
    QLabel* title_label() const { return title_; }
    // Each row: its icon label and its text label.
    QLabel* comm_icon() const { return rows[0].icon; }
    QLabel* comm_text() const { return rows[0].text; }
    QLabel* mains_icon() const { return rows[1].icon; }
    QLabel* mains_text() const { return rows[1].text; }
    QLabel* battery_icon() const { return rows[2].icon; }
    QLabel* battery_text() const { return rows[2].text; }
    const QTimer& refresh_timer() const { return timer; }

    // Reads the three values and sets the rows.
    void updateStatus();
    // Stops the refresh for good (the card is about to go).
    void retire();

signals:
    void clicked(const QString& device_id);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QLabel* icon = nullptr;
        QLabel* text = nullptr;
    };
    void set_row(Row& row, const char* glyph, const char* colour, const QString& text);

    DeviceManager& device_manager;
    QString device_id_;
    QLabel* title_ = nullptr;
    QGraphicsDropShadowEffect* shadow_ = nullptr; // owned by the card's frame
    Row rows[3];
    QTimer timer;
    bool retired = false;
};

} // namespace tessivar::gui
