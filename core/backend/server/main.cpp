// Entry point of the control server: command line, log, configuration, session
// bus, router, components in their fixed order, routes, static trees, listening.

#include "bus/dbus_client.h"
#include "capture/grabber.h"
#include "capture/nodes.h"
#include "capture/otrigger.h"
#include "capture/service_restart.h"
#include "config.h"
#include "http/cors.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/transport.h"
#include "modules.h"
#include "util/app.h"
#include "util/path.h"
#include "util/syslog.h"

// [admin] includes of the administration components:
#include "admin/logger.h"
#include "admin/network.h"
#include "admin/package_manager.h"
#include "admin/system.h"

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>

using namespace vx;

int main(int argc, char **argv) {
    // 1. Command line.
    if (argc < 3) {
        log::fatalLine(std::string("Vomira Server, incorrect number of arguments. Usage: ") +
                       (argc > 0 ? argv[0] : "") +
                       " [ip]:port data_path storage_path");
    }
    const std::string listenAddress = argv[1];
    app::setDirs(path::clean(argv[2]), argc > 3 ? path::clean(argv[3]) : "/tmp",
                 argc > 4 ? path::clean(argv[4]) : "/tmp");
    http::ignoreSigpipe();
    // Request bodies of up to 16 MiB come and go on many threads: blocks from
    // 1 MiB up are mapped on their own and given back when freed, so they do
    // not stay in the per-thread heaps after the request.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    // 2. System log, tagged with the program's base name.
    log::openSyslog(path::base(argv[0]));

    // 3.
    log::printf("Version: %s", app::kVersion);

    // 4. Configuration.
    log::line("Loading config");
    Config config(app::dataDir() + "/cfg/frontend.json");
    if (Error err = config.Load()) log::printf("[startup] Config load failed: %v", err);

    // 5. Session bus; fatal without it.
    Error busErr;
    std::unique_ptr<bus::Connection> busConn = bus::Connection::session(busErr);
    if (!busConn) log::fatalf("[startup] DBUS session bus error: %s", busErr);
    app::setBus(busConn.get());

    // 6.
    log::printf("Server starting: ip %s, data dir: %s, storage dir: %s", listenAddress, app::dataDir(),
                app::storageDir());

    // 7. Router with the no-cache middleware and the API sub-router.
    http::Router router;
    router.use(http::cacheControl);
    http::Router &api = router.subrouter("/vx/v1");

    // 8. Recording component; a take that a power cut left unfinished is whole again
    //    before the player or a route reads it.
    auto *grabber = new Grabber("6454", app::dataDir() + "/effects");
    Grabber::RepairTakes(app::dataDir());
    // [admin] the log component.
    Logger *logger = new Logger();

    // The configured time zone is exported before the modules load, so the
    // schedules that the cuelist store sets up run in it (start-up step 13).
    log::line("Loading NewTime");
    auto *timeSvc = new Time(config);
    timeSvc->Setup();

    // 9. Modules.
    log::line("Loading modules");
    auto *modules = new Modules(api, grabber, logger);
    setModule(modules);
    if (Error err = modules->Load()) log::printf("[startup] Modules load failed: %v", err);

    // 10. Art-Net node settings.
    log::line("Loading nodes");
    auto *nodes = new Nodes(grabber, modules);
    if (Error err = nodes->Load()) log::printf("[startup] Nodes load failed: %v", err);
    // 11. Recording settings and node polling.
    log::line("Loading grabber");
    if (Error err = grabber->Load()) log::printf("[startup] Grabber load failed: %v", err);
    // 12. Output-trigger settings.
    log::line("Loading Otrigger");
    auto *otrigger = new Otrigger();
    if (Error err = otrigger->Load()) log::printf("[startup] Output trigger load failed: %v", err);

    // 12b. The recorder and the input service, when they die, are started
    //     again and given what the steps above gave them.
    auto *restart = new ServiceRestart(modules, nodes, grabber);
    restart->Start();

    // 13. [admin] Time with the Config: its set-up, which exports the configured
    //     time zone, ran before the modules (see above).
    // 14. [admin]
    log::line("Loading PackageManager");
    auto *packages = new PackageManager(app::dataDir());
    if (Error err = packages->Load()) log::printf("[startup] Package manager load failed: %v", err);
    // 15. [admin] Network: default cfg/network.json when missing, then the interface list.
    auto *network = new Network(modules, app::dataDir());
    network->Startup();

    // 16. Start-up routes, in this order:
    // [admin] network routes
    api.handle("GET", "/network/{type}", [network](http::ResponseWriter &w, http::Request &r) { network->ListNetworks(w, r); });
    api.handle("POST", "/network/{type}",
               http::api_sync([network](http::ResponseWriter &w, http::Request &r) { network->Update(w, r); }));
    api.handle("PUT", "/network/wireless/reconnect",
               http::api_sync([network](http::ResponseWriter &w, http::Request &r) { network->ReconnectWireless(w, r); }));
    api.handle("PUT", "/network/wireless/reset",
               http::api_sync([network](http::ResponseWriter &w, http::Request &r) { network->ResetWireless(w, r); }));
    // recording routes
    api.handle("PUT", "/grabber/stop",
               http::api_sync([grabber](http::ResponseWriter &w, http::Request &r) { grabber->Stop(w, r); }));
    api.handle("GET", "/grabber/status", [grabber](http::ResponseWriter &w, http::Request &r) { grabber->Status(w, r); });
    // [admin] log routes
    api.handle("GET", "/logger/getFullLog", [logger](http::ResponseWriter &w, http::Request &r) { logger->GetFullLog(w, r); });
    api.handle("GET", "/logger/getLogTail", [logger](http::ResponseWriter &w, http::Request &r) { logger->GetLogTail(w, r); });
    api.handle("GET", "/logger/getLevel", [logger](http::ResponseWriter &w, http::Request &r) { logger->GetLevel(w, r); });
    api.handle("PUT", "/logger/setLevel/{level:[0-9]+}",
               http::api_sync([logger](http::ResponseWriter &w, http::Request &r) { logger->SetLevel(w, r); }));
    // [admin] package routes
    api.handle("GET", "/packages/installed",
               [packages](http::ResponseWriter &w, http::Request &r) { packages->ListInstalled(w, r); });
    api.handle("GET", "/packages/config", [packages](http::ResponseWriter &w, http::Request &r) { packages->GetConfig(w, r); });
    api.handle("PUT", "/packages/auto-update/{auto_update:true|false}",
               http::api_sync([packages](http::ResponseWriter &w, http::Request &r) { packages->SetAutoUpdate(w, r); }));
    api.handle("PUT", "/packages/usb-update/{usb_update:true|false}",
               http::api_sync([packages](http::ResponseWriter &w, http::Request &r) { packages->SetUsbUpdate(w, r); }));
    // [admin] system routes
    api.handle("PUT", "/system/restore", http::api_sync(RestoreToDefaultSettings));
    api.handle("GET", "/system/is_restore_available", IsRestoreToDefaultSettingsAvailable);
    api.handle("GET", "/system/is_zoneinfo_available", IsZoneInfoAvailable);
    api.handle("GET", "/system/is_rtc_available", IsRTCAvailable);
    api.handle("GET", "/system/datetime", [timeSvc](http::ResponseWriter &w, http::Request &r) { timeSvc->DateTime(w, r); });
    api.handle("POST", "/system/datetime",
               http::api_sync([timeSvc](http::ResponseWriter &w, http::Request &r) { timeSvc->DateTimeUpdate(w, r); }));
    api.handle("PUT", "/system/reboot", http::api_sync(SystemReboot));
    // node routes
    using NodesHandler = void (Nodes::*)(http::ResponseWriter &, http::Request &);
    auto nodeRoute = [&api, nodes](const char *method, const char *pattern, NodesHandler h, bool locked) {
        http::Handler handler = [nodes, h](http::ResponseWriter &w, http::Request &r) { (nodes->*h)(w, r); };
        api.handle(method, pattern, locked ? http::api_sync(handler) : handler);
    };
    nodeRoute("GET", "/nodes/unicast-enabled", &Nodes::GetUnicastEnabled, false);
    nodeRoute("PUT", "/nodes/unicast-enabled/{enabled:true|false}", &Nodes::SetUnicastEnabled, true);
    nodeRoute("GET", "/nodes/retrieve-detected-nodes", &Nodes::GetDetectedNodes, false);
    nodeRoute("DELETE", "/nodes/remove-detected-nodes", &Nodes::RemoveDetectedNodes, true);
    nodeRoute("GET", "/nodes/auto-node-detection", &Nodes::GetAutomaticNodeDetection, false);
    nodeRoute("PUT", "/nodes/auto-node-detection/{enabled:true|false}", &Nodes::SetAutomaticNodeDetection, true);
    nodeRoute("PUT", "/nodes/request-node-detection", &Nodes::RequestNodeDetection, true);
    nodeRoute("GET", "/nodes/request-node-detection", &Nodes::NodeDetectionRequestPending, false);
    nodeRoute("GET", "/nodes/manual/list", &Nodes::GetManualNodes, false);
    nodeRoute("POST", "/nodes/manual/add", &Nodes::AddManualNode, true);
    nodeRoute("POST", "/nodes/manual/update", &Nodes::UpdateManualNode, true);
    nodeRoute("DELETE", "/nodes/manual/remove/{id:[0-9]+}", &Nodes::RemoveManualNode, true);
    nodeRoute("DELETE", "/nodes/manual/remove-all", &Nodes::RemoveAllManualNodes, true);

    // 17. Static trees and the API.
    const std::string frontend = config.FrontendModuleName();
    const std::string staticDir = app::dataDir() + "/static/";
    http::Mux mux;
    mux.handle("/", http::cacheControl(http::fileServer(staticDir + frontend + "/client")));
    mux.handle("/vx-admin/", http::cacheControl(http::fileServer(staticDir + frontend + "/admin", "/vx-admin")));
    mux.handle("/common/", http::cacheControl(http::fileServer(staticDir + frontend + "/common", "/common")));
    mux.handle("/stor/", http::cacheControl(http::fileServer(staticDir + "stor", "/stor")));
    mux.handleRouter("/vx/", router, http::cors);

    // 18.
    log::printf("Server listen for incomming connection. Static page in use: %s", frontend);

    // 19. Serve until listening fails.
    http::Server server(mux);
    Error err = server.bind(listenAddress);
    if (!err) {
        app::setSelfAddress(server.selfHost(), server.port());
        err = server.serve();
    }
    log::fatalLine("ListenAndServe: " + err.message());
}
