// Listing the local serial ports, with the names and hardware ids the system
// reports (through libserialport when it was built in).

#include <cstdio>

#include "corvane/serial.hpp"

#ifdef CORVANE_HAVE_LIBSERIALPORT
#include <libserialport.h>
#endif

namespace corvane {

// Builds a JSON object holding the three fields under the keys "device", "description" and "hwid".
Json SerialPortInfo::as_dict() const {
  Json j;
  j["device"] = device;
  j["description"] = description;
  j["hwid"] = hwid;
  return j;
}

// Each field is passed through quoted(), so an empty field still shows as an empty quoted value.
std::string SerialPortInfo::repr() const {
  return "SerialPortInfo(device=" + quoted(device) + ", description=" + quoted(description) +
         ", hwid=" + quoted(hwid) + ")";
}

// Decided at build time: false means list_serial_ports() throws instead of listing.
bool serial_available() {
#ifdef CORVANE_HAVE_LIBSERIALPORT
  return true;
#else
  return false;
#endif
}

#ifdef CORVANE_HAVE_LIBSERIALPORT

namespace {

// Treats a null pointer and an empty string alike, so in both cases the caller's fallback is used.
std::string text_or(const char* s, const std::string& fallback) {
  return s && *s ? std::string(s) : fallback;
}

// Builds the hardware id from the transport type: USB ports give for example "USB
// VID:PID=001A:002B SER=... LOCATION=1-4", Bluetooth ports "BTH " plus the address, and every
// other transport "n/a".
std::string hwid_of(sp_port* p) {
  switch (sp_get_port_transport(p)) {
    case SP_TRANSPORT_USB: {
      int vid = 0, pid = 0, bus = 0, address = 0;
      char ids[32] = "";
      if (sp_get_port_usb_vid_pid(p, &vid, &pid) == SP_OK)
        std::snprintf(ids, sizeof ids, "%04X:%04X", vid & 0xFFFF, pid & 0xFFFF);
      // If the vendor and product query fails, ids stays empty and the id reads "USB VID:PID=n/a".
      std::string out = std::string("USB VID:PID=") + (*ids ? ids : "n/a");
      if (const char* serial = sp_get_port_usb_serial(p); serial && *serial)
        out += std::string(" SER=") + serial;
      if (sp_get_port_usb_bus_address(p, &bus, &address) == SP_OK)
        out += " LOCATION=" + std::to_string(bus) + "-" + std::to_string(address);
      return out;
    }
    case SP_TRANSPORT_BLUETOOTH:
      return "BTH " + text_or(sp_get_port_bluetooth_address(p), "n/a");
    default:
      return "n/a";
  }
}

}  // namespace

// Every name and description is copied into a std::string before sp_free_port_list() releases the
// list. Ports with no name are skipped, and a port with no description uses its device name
// instead.
std::vector<SerialPortInfo> list_serial_ports() {
  sp_port** ports = nullptr;
  std::vector<SerialPortInfo> out;
  // An empty system is no error: libserialport may report one instead of an empty list.
  if (sp_list_ports(&ports) != SP_OK || !ports) return out;
  for (sp_port** p = ports; *p; ++p) {
    std::string device = text_or(sp_get_port_name(*p), "");
    if (device.empty()) continue;
    out.push_back({device, text_or(sp_get_port_description(*p), device), hwid_of(*p)});
  }
  sp_free_port_list(ports);
  return out;
}

#else

// Without libserialport, listing throws SerialError every time rather than returning an empty
// list, so callers can tell "no support" from "no ports".
std::vector<SerialPortInfo> list_serial_ports() {
  throw SerialError(
      "Serial support is required to list serial ports: build Corvane with its optional serial "
      "feature (libserialport, Debian package libserialport-dev).");
}

#endif

}  // namespace corvane
