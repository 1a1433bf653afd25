#include "web/web_service_t.h"

#include "exit_code_t.h"
#include "web/graph_layout_t.h"
#include "json_writer_t.h"
#include "inspect/lock_model_t.h"
#include "web/log_tail_t.h"
#include "options_t.h"
#include "output_t.h"
#include "web/web_access_t.h"
#include "web/web_server_t.h"
#include "web/web_state_t.h"

#include <logrecord.h>

namespace lockhost {

namespace {

constexpr char kSource[] = "tools/lockhost/web/web_service_t";

} // namespace

web_service_t::web_service_t(lock_engine::lock_t *engine, database::database_t *database, knx_service_t *bus)
    : m_state(std::make_unique<web_state_t>(engine, database, bus, &logTail()))
    , m_layout(std::make_unique<graph_layout_t>())
    , m_engine(engine)
    , m_database(database)
{
}

web_service_t::~web_service_t() = default;

log_tail_t &web_service_t::logTail()
{
    // Built on the first call, so records can be handed over before a web_service_t exists; the
    // state reads this same object.
    static log_tail_t tail;
    return tail;
}

int web_service_t::start(const options_t &options, output_t &output)
{
    QByteArray token;
    QString error;
    if (!options.httpToken.isEmpty() && !web_access_t::readToken(options.httpToken, token, error)) {
        output_t::printError(QStringLiteral("lockhost: ") + error);
        return exit_code_t::badInput;
    }
    m_server =
        std::make_unique<web_server_t>(m_state.get(), m_layout.get(), web_access_t(token), options.httpAllowWrites);
    m_server->setHostNames(options.httpHosts);
    switch (m_server->listen(options.httpAddress, options.httpPort, error)) {
    case web_server_t::listen_t::listening:
        break;
    case web_server_t::listen_t::inUse:
        output_t::printError(QStringLiteral("lockhost: --http %1: %2").arg(options.http, error));
        return exit_code_t::portInUse;
    case web_server_t::listen_t::failed:
        output_t::printError(QStringLiteral("lockhost: --http %1: %2").arg(options.http, error));
        return exit_code_t::badInput;
    }
    m_layout->setModel(lock_model_t(*m_engine, *m_database));
    // A reload of the elements: the page lays the new graph out.
    QObject::connect(m_state.get(), &web_state_t::mapsReloaded, m_layout.get(),
                     [this] { m_layout->setModel(lock_model_t(*m_engine, *m_database)); });
    const QString url = m_server->url();
    utility::logs::logRecord(kSource, utility::logs::Info,
                             QStringLiteral("[lockhost] Commissioning page at %1").arg(url));
    if (!options.httpAddress.isLoopback())
        utility::logs::logRecord(kSource, utility::logs::Error,
                                 QStringLiteral("[lockhost] The page at %1 has no TLS: its token crosses the network "
                                                "in clear (an SSH tunnel to a loopback address keeps it off)")
                                     .arg(url));
    if (output.isJson())
        output.write(json_writer_t().text("kind", QStringLiteral("http")).text("url", url).line());
    return exit_code_t::success;
}

} // namespace lockhost
