#pragma once

// A layout that places its items left to right and wraps them onto new lines,
// each item at its own size hint (never stretched), and tells its parent widget
// how tall the lines are so a scroll area around it scrolls the right distance.

#include <QLayout>
#include <QList>

namespace tessivar::gui {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 10, int spacing = 10);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

    // Takes every item off; their widgets are detached and deleted later.
    void clear();

private:
    QList<QLayoutItem*> items;
};

} // namespace tessivar::gui
