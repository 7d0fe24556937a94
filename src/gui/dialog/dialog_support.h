#pragma once

// What every settings dialog shares: translated texts, the level choices, the
// message boxes (behind one replaceable presenter, so tests never block on a
// modal box), and running slow work off the GUI thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "utils/json_util.h"

class QBoxLayout;
class QPushButton;

class QDialog;
class QWidget;

namespace tessivar::gui {

// The translation of a string key as a Qt text.
QString qtr(std::string_view key);
QString to_qstring(const std::string& text);
std::string to_std(const QString& text);

// A text member of a mapping, or fallback when it is absent or not a text.
QString text_member(const Json& mapping, const char* member, const QString& fallback = {});
// A whole-number member, or fallback when it is absent or not a number.
int int_member(const Json& mapping, const char* member, int fallback);

// "0" … "15": the alarm levels a person can choose.
const QStringList& level_options();

// The warning text for a required item: its translated name, ": ", "strNotEmpty".
QString not_empty_text(std::string_view name_key);

// Title bar without the context-help button.
void drop_context_help(QDialog& dialog);

// The OK ("strSure") and Cancel ("strEsc") pair every settings dialog ends with,
// added to row and named "sureButton" and "escButton" for tests; Cancel rejects
// the dialog, and what OK does is the caller's.
struct SureAndEsc {
    QPushButton* sure;
    QPushButton* esc;
};
SureAndEsc add_sure_and_esc(QDialog& dialog, QBoxLayout& row);

// The modal questions and notes of the dialogs. The default shows Qt's standard
// boxes; tests put in one that records and answers.
class MessagePresenter {
public:
    virtual ~MessagePresenter() = default;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    // Yes or No, No being the default; true for Yes.
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // A file name, or nothing when cancelled.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& folder,
                                             const QString& filter) = 0;
    // A line of text with OK labelled "strSure" and Cancel "strEsc", or nothing when cancelled.
    virtual std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& prompt) = 0;
    // One choice among items (several may be ticked), or nothing when cancelled.
    virtual std::optional<QStringList> pick_items(QWidget* parent, const QString& title, const QString& prompt,
                                                  const QStringList& items) = 0;
};

MessagePresenter& message_presenter();
// Replaces the presenter (nullptr: back to the standard boxes).
void set_message_presenter(std::shared_ptr<MessagePresenter> presenter);

// Runs work on a thread of its own and hands its result to done on the GUI
// thread, unless receiver is gone by then. work must own everything it uses
// (copies, not references into the dialog): the thread is detached, so that
// closing a dialog never waits for a device or a server that does not answer.
template <typename Result>
void run_off_ui_thread(QObject* receiver, std::function<Result()> work, std::function<void(Result)> done)
{
    QPointer<QObject> guard(receiver);
    std::thread([guard = std::move(guard), work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        QMetaObject::invokeMethod(
            qApp,
            [guard, result = std::move(result), done = std::move(done)]() mutable {
                if (guard)
                    done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace tessivar::gui
