#pragma once

#include <QString>

// Serial and parallel ports by their suite names: "COMn" is the n-th serial port
// (/dev/ttyS<n-1>), "LPTn" the n-th parallel port (/dev/lp<n-1>). Only those two forms
// are ever mapped to a device; nothing here runs a command.
namespace serialport {

// The device of a port name (any case), or empty text when the name is not "COM" or
// "LPT" followed by digits (n >= 1).
QString devicePath(const QString& portName);

// Opens the device for reading and writing and closes it again.
bool canOpen(const QString& devicePath);

// Sets speed, no parity, 8 data bits and 1 stop bit. False with `error` filled when the
// device cannot be opened or the speed is not one the system knows.
bool configure(const QString& devicePath, int baud, QString* error = nullptr);

// Tests put the devices elsewhere (a folder with pseudo-terminal links); empty text goes
// back to /dev.
void setDeviceFolder(const QString& folder);

}  // namespace serialport
