// The serving side of the cache request protocol: the listening socket and
// one connection at a time, each request dispatched to its refresh.
//
// One local user must not stall the daemon: a request has to arrive whole
// within KEBCD_RQST_TIMEOUT_SEC (clients write it as they connect) and the
// reply leaves within KEBCD_RPLY_TIMEOUT_SEC; meanwhile other clients wait
// in the listen backlog. Only root may force a search within the blackout.
#include <cerrno>
#include <cstdint>
#include <string>

#include "kebcd.h"
#include "keb/log.h"
#include "keb_internal/keb_owners.h"
#include "worker.h"

ipc_t G_ipc_serversocket = {-1, nullptr, 0, 0, 0, 1};
std::string G_ipc_socket_path = KEBCACHE_IPC_SOCKET_PATH;

int rqstrply_init() {
    ipc_socket(&G_ipc_serversocket);
    int rc = ipc_bind(G_ipc_socket_path.c_str(), KEBCACHE_IPC_SOCKET_MODE, &G_ipc_serversocket);
    if (rc != 0) ipc_close(&G_ipc_serversocket);
    return rc;
}

int rqstrply_deinit() {
    int rc = ipc_close(&G_ipc_serversocket);
    ipc_socket(&G_ipc_serversocket);
    return rc;
}

int rqstrply_process_ipc_rqst(ipc_buffer_t *buffer, uid_t peer_uid, int *status) {
    uint32_t type = 0;
    int flags = 0;
    const char *string = nullptr;
    *status = libkebcache_ipc_parse_rqst(buffer, &type, &flags, &string, nullptr);
    if (*status != 0) return 0;
    // A forced search of the whole directory is root's to ask for.
    if (peer_uid != 0) flags &= ~KEBCD_FORCE;
    // The string lives in the buffer that the reply overwrites.
    const std::string text = string ? string : "";
    int result;
    switch (type) {
    case KEBCACHE_IPC_PASSWD_UID_RQST:
    case KEBCACHE_IPC_PASSWD_UPDATE_RQST:
        result = passwd_update(flags);
        break;
    case KEBCACHE_IPC_PASSWD_NAM_RQST:
        result = passwd_name_update(flags, text.c_str());
        break;
    case KEBCACHE_IPC_GROUP_GID_RQST:
    case KEBCACHE_IPC_GROUP_UPDATE_RQST:
        result = group_update(flags);
        break;
    case KEBCACHE_IPC_GROUP_GID_REALM_RQST:
        result = group_gid_realm_update(flags, text.c_str());
        break;
    case KEBCACHE_IPC_GROUP_NAM_RQST:
        result = group_name_update(flags, text.c_str());
        break;
    case KEBCACHE_IPC_NISMAP_UPDATE_RQST:
        result = nismap_update(flags);
        break;
    default:
        *status = EINVAL;
        return 0;
    }
    *status = libkebcache_ipc_build_rply(buffer, result);
    return result;
}

int rqstrply_handle_fds() {
    keb::IpcBuffer buffer;
    keb::IpcEndpoint conn;
    int result = 0;
    if (ipc_accept(&G_ipc_serversocket, conn.get()) != 0) {
        keb_log(2, "Problem accepting IPC connection");
        return 0;
    }
    const int pid = int(conn->peer_pid);
    if (ipc_recv(conn.get(), buffer.get(), 0, KEBCD_RQST_TIMEOUT_SEC) != 0) {
        keb_log(2, "Problem reading IPC rqst from process: %i", pid);
    } else {
        int status = 0;
        result = rqstrply_process_ipc_rqst(buffer.get(), conn->peer_uid, &status);
        if (status != 0)
            keb_log(2, "Problem processing IPC rqst from process: %i", pid);
        else if (ipc_send(conn.get(), buffer.get(), 0, KEBCD_RPLY_TIMEOUT_SEC) != 0)
            keb_log(2, "Problem sending IPC rqst to process: %i", pid);
    }
    return result;
}
