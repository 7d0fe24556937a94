#include "gui/desktop.h"

#include <QSocketNotifier>

#include <exception>
#include <iostream>


#include "gui/my_app.h"
#include "gui/widgets/my_icon_font.h"

namespace tessivar::gui {

int run_desktop(const DesktopStart& start)
{
    // No widget of ours draws with OpenGL; without this, Qt's X11 platform loads
    // the system's GL driver (with Mesa, some 50 MiB resident) at start. A value
    // the user set is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    int argc = start.argc;
    try {
        MyApp app(argc, start.argv, *start.device_manager, *start.data_monitor);
        std::unique_ptr<QSocketNotifier> exit_request;
        if (start.exit_request_fd >= 0) {
            exit_request = std::make_unique<QSocketNotifier>(start.exit_request_fd, QSocketNotifier::Read);
            QObject::connect(exit_request.get(), &QSocketNotifier::activated, &app, [&exit_request] {
                exit_request->setEnabled(false); // the caller drains the request
                QCoreApplication::exit(0);
            });
        }
        return app.exec();
    } catch (const IconFontError& e) {
        std::cout << e.what() << std::endl;
        return 1;
    } catch (const std::exception&) {
        return DESKTOP_START_ERROR;
    }
}

} // namespace tessivar::gui
