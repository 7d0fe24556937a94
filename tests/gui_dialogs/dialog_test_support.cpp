/*
 * Shared helpers for the dialog tests. RecordingPresenter appends each message box, file, text and
 * pick request to shown and returns the answers a test sets on it beforehand. PresenterScope
 * installs one as the dialogs' presenter for its lifetime. DialogWorld writes protocol files and a
 * devices file into a temporary folder, then builds a real DeviceManager and DataMonitor over
 * them. The input helpers send QTest events, so the dialogs' own signal handlers run as they would
 * for a person.
 */
#include "dialog_test_support.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QStyle>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "support/recording_runner.h"
#include "support/sealed_monitor_options.h"
#include "utils/json_util.h"

namespace tessivar::test {

void RecordingPresenter::information(QWidget*, const QString& title, const QString& text)
{
    shown.push_back({"information", title, text});
}

void RecordingPresenter::warning(QWidget*, const QString& title, const QString& text)
{
    shown.push_back({"warning", title, text});
}

void RecordingPresenter::critical(QWidget*, const QString& title, const QString& text)
{
    shown.push_back({"critical", title, text});
}

// The answer_yes flag defaults to false, so a test must set it to true before any confirmation is
// meant to proceed.
bool RecordingPresenter::question(QWidget*, const QString& title, const QString& text)
{
    shown.push_back({"question", title, text});
    return answer_yes;
}

// The filter is recorded twice, as the message text and in file_filter_asked; the folder is not
// recorded.
std::optional<QString> RecordingPresenter::open_file(QWidget*, const QString& title, const QString&,
                                                     const QString& filter)
{
    shown.push_back({"file", title, filter});
    file_filter_asked = filter;
    return file_answer;
}

std::optional<QString> RecordingPresenter::text_input(QWidget*, const QString& title, const QString& prompt)
{
    shown.push_back({"text", title, prompt});
    // Answers are used in queue order, one per call; once the queue is empty, each further call
    // returns nullopt.
    if (text_answers.empty())
        return std::nullopt;
    auto answer = text_answers.front();
    text_answers.pop_front();
    return answer;
}

std::optional<QStringList> RecordingPresenter::pick_items(QWidget*, const QString& title, const QString& prompt,
                                                          const QStringList& items)
{
    shown.push_back({"pick", title, prompt});
    items_offered = items;
    return pick_answer;
}

PresenterScope::PresenterScope() : presenter_(std::make_shared<RecordingPresenter>())
{
    gui::set_message_presenter(presenter_);
}

PresenterScope::~PresenterScope()
{
    // Passing nullptr means an inner scope that ends leaves no presenter installed, even while an
    // outer scope lives.
    gui::set_message_presenter(nullptr);
}

DialogWorld::DialogWorld(const Json& devices, const std::vector<std::pair<std::string, Json>>& protocol_files)
{
    const auto protocols = dir_ / "protocols";
    std::filesystem::create_directories(protocols);
    // Without given files the shipped protocol files are copied; given files replace them all.
    if (protocol_files.empty()) {
        for (const char* name : {"protocol_modbus.json", "protocol_snmp.json", "protocol_hid.json"})
            std::filesystem::copy_file(source_config_dir() / name, protocols / name);
    } else {
        for (const auto& [name, content] : protocol_files)
            write_json_file(protocols / name, content);
    }
    // The devices file is written before the manager is built over its path.
    write_json_file(devices_file(), devices);
    DeviceManager::Options device_options;
    device_options.protocol_dir = protocols;
    device_manager_ = std::make_unique<DeviceManager>(devices_file(), device_options);
    // The monitor holds the manager by reference, so it is created after it. Because the member is
    // declared later, the monitor is also destroyed first.
    data_monitor_ = std::make_unique<DataMonitor>(*device_manager_, sealed_monitor_options(dir_.path(), dir_ / "alarm_history.db"));
}

void click(QAbstractButton* button)
{
    // A check box reacts only on its indicator and text; a push button anywhere.
    QPoint where = button->rect().center();
    // A check box ignores clicks away from its indicator and text. It is clicked at half the
    // indicator width plus one pixel from its left edge, at mid height.
    if (qobject_cast<QCheckBox*>(button) != nullptr)
        where = QPoint(button->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, button) / 2 + 1,
                       button->height() / 2);
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, where);
}

void click(QObject* parent, const char* button_name)
{
    click(child<QAbstractButton>(parent, button_name));
}

void type_into(QLineEdit* edit, const QString& text)
{
    // Selecting all and pressing Delete empties the field first, so the typed text replaces the
    // old text.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    // QTest types ASCII only; other characters arrive as the key events an input method sends.
    for (const QChar ch : text) {
        if (ch.unicode() < 128)
            QTest::keyClick(edit, ch.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

void type_into(QObject* parent, const char* edit_name, const QString& text)
{
    type_into(child<QLineEdit>(parent, edit_name), text);
}

void choose(QComboBox* combo, const QString& text)
{
    // Matching is exact and case-sensitive. Choosing the item that is already current changes no
    // index, so the combo emits no change signal.
    const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        throw std::runtime_error("no item " + text.toStdString());
    combo->setCurrentIndex(index);
}

void choose(QObject* parent, const char* combo_name, const QString& text)
{
    choose(child<QComboBox>(parent, combo_name), text);
}

QStringList items_of(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

QStringList form_labels(const QFormLayout* form)
{
    QStringList labels;
    for (int row = 0; row < form->rowCount(); ++row) {
        auto* item = form->itemAt(row, QFormLayout::LabelRole);
        auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        // Rows without a label widget give an empty string, so positions still line up with the
        // form's rows.
        labels << (label ? label->text() : QString());
    }
    return labels;
}

void when_modal_opens(std::function<void(QDialog*)> act)
{
    // The timer is parented to the application and checks every 10 ms. It is stopped and scheduled
    // for deletion before act runs, so act runs once even if it starts its own event loop.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act = std::move(act)] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(dialog);
        }
    });
    timer->start();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is checked before the timeout, so a condition already true returns at once.
    // Each round processes events for up to 20 ms, then waits 10 ms.
    while (!condition()) {
        if (clock.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

QString qtext(const char* key)
{
    // Expected texts come from the same translation call the dialogs use.
    return gui::qtr(key);
}

QString not_empty(const char* key)
{
    return gui::not_empty_text(key);
}

} // namespace tessivar::test
