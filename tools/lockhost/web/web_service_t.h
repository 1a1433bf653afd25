#ifndef LOCKHOST_WEB_SERVICE_T_H
#define LOCKHOST_WEB_SERVICE_T_H

#include <memory>

namespace database {
class database_t;
}
namespace lock_engine {
class lock_t;
}

namespace lockhost {

class graph_layout_t;
class knx_service_t;
class log_tail_t;
class output_t;
struct options_t;
class web_server_t;
class web_state_t;

/**
 * lockhost's commissioning page (--http): its state, its graph layout and
 * its server, set up in that order. Lives in the main thread; owns those
 * three, none of what it is given, which must outlive it.
 */
class web_service_t
{
public:
    /** Watches @p engine, @p database and, when not null, @p bus; serves nothing yet. */
    web_service_t(lock_engine::lock_t *engine, database::database_t *database, knx_service_t *bus);
    ~web_service_t();

    /**
     * Reads the token of --http-token, listens on the address of --http and
     * tells the page's URL: a level-4 record, and with --json a line on
     * @p output. Returns exit_code_t::success, badInput for a bad token file
     * or address, or portInUse; the message is printed.
     */
    int start(const options_t &options, output_t &output);

    /** The warnings and errors of the log, which lockhost hands over from the start when --http is given. */
    static log_tail_t &logTail();

private:
    std::unique_ptr<web_state_t> m_state;
    std::unique_ptr<graph_layout_t> m_layout;
    std::unique_ptr<web_server_t> m_server;
    lock_engine::lock_t *m_engine;
    database::database_t *m_database;
};

} // namespace lockhost

#endif
