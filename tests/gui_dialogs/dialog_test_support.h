#pragma once

// What the dialog tests share: a presenter that records the message boxes and
// answers them, a small world of real core objects over throw-away files, and
// helpers to type, choose and click as a person does.

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFormLayout>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "data_monitor.h"
#include "device_manager.h"
#include "gui/dialog/dialog_support.h"
#include "support/test_env.h"

class QAbstractButton;
class QDialog;
class QLineEdit;

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '[' << texts.join(", ").toStdString() << ']';
}

namespace tessivar::test {

struct ShownMessage {
    std::string kind; // "information", "warning", "critical", "question", "file", "text", "pick"
    QString title;
    QString text;
};

class RecordingPresenter final : public gui::MessagePresenter {
public:
    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void critical(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    std::optional<QString> open_file(QWidget*, const QString& title, const QString& folder,
                                     const QString& filter) override;
    std::optional<QString> text_input(QWidget*, const QString& title, const QString& prompt) override;
    std::optional<QStringList> pick_items(QWidget*, const QString& title, const QString& prompt,
                                          const QStringList& items) override;

    std::vector<ShownMessage> shown;
    bool answer_yes = false;
    std::optional<QString> file_answer;
    QString file_filter_asked;
    std::deque<std::optional<QString>> text_answers;
    std::optional<QStringList> pick_answer;
    QStringList items_offered;
};

// Installs a fresh recording presenter for the life of the object.
class PresenterScope {
public:
    PresenterScope();
    ~PresenterScope();
    RecordingPresenter& operator*() { return *presenter_; }
    RecordingPresenter* operator->() { return presenter_.get(); }

private:
    std::shared_ptr<RecordingPresenter> presenter_;
};

// Real device manager and data monitor over files in a folder of their own.
class DialogWorld {
public:
    // protocol_files: file name -> content; empty: the shipped protocol files.
    explicit DialogWorld(const Json& devices = Json::array(), const std::vector<std::pair<std::string, Json>>& protocol_files = {});

    DeviceManager& devices() { return *device_manager_; }
    DataMonitor& monitor() { return *data_monitor_; }
    std::filesystem::path devices_file() const { return dir_ / "devices_list.json"; }
    std::filesystem::path shutdown_file() const { return dir_ / "shutdown_config.json"; }
    std::filesystem::path mail_file() const { return dir_ / "mail_config.json"; }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    TempDir dir_{"dialogs"};
    std::unique_ptr<DeviceManager> device_manager_;
    std::unique_ptr<DataMonitor> data_monitor_;
};

// The widget of that class and object name below parent; throws when there is none.
template <typename Widget>
Widget* child(QObject* parent, const char* name)
{
    auto* found = parent->findChild<Widget*>(QString::fromLatin1(name));
    if (found == nullptr)
        throw std::runtime_error(std::string("no widget named ") + name);
    return found;
}

void click(QAbstractButton* button);
void click(QObject* parent, const char* button_name);
// Clears the field and types text into it.
void type_into(QLineEdit* edit, const QString& text);
void type_into(QObject* parent, const char* edit_name, const QString& text);
// Picks the item with exactly this text; throws when the list lacks it.
void choose(QComboBox* combo, const QString& text);
void choose(QObject* parent, const char* combo_name, const QString& text);
QStringList items_of(const QComboBox* combo);
// The label texts of a form's rows, in order.
QStringList form_labels(const QFormLayout* form);

// Runs act on the next modal dialog once it is open (ReceiverEditDialog and the
// like), from the event loop that its exec() runs.
void when_modal_opens(std::function<void(QDialog*)> act);

// Processes events until condition holds or timeout passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

QString qtext(const char* key);
QString not_empty(const char* key);

} // namespace tessivar::test
