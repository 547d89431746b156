#pragma once

// What the service manager that started the server (systemd, with Type=notify) learns of its
// state. Without a notification socket in the environment each call does nothing.

/// Both listeners accept connections: the server is ready ("READY=1"). Only the first call tells.
void announceReady();

/// The graceful stop has begun ("STOPPING=1"). Only the first call tells.
void announceStopping();
