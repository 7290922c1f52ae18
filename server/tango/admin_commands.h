// The admin device of camtango's device server: its commands that change the
// server need the write permission, and Kill is the server's clean stop. So
// does the camera devices' Init.
#pragma once

#include <tango.h>

#include <string>
#include <vector>

namespace camtango {

// True for an admin command that only reads or subscribes.
bool admin_command_reads(const std::string& name);

// Puts the admin device's commands behind the write permission, Kill as the
// clean stop: `admin_class` is the admin device's class, gated while the
// device server starts, before any request is served.
void gate_admin_commands(Tango::DeviceClass& admin_class);

// Puts a device class's Init command behind the write permission.
void gate_init_command(std::vector<Tango::Command*>& commands);

}  // namespace camtango
