#pragma once
// The library's public surface.

#include "corvane/config.hpp"
#include "corvane/credentials.hpp"
#include "corvane/desktop.hpp"
#include "corvane/errors.hpp"
#include "corvane/forward.hpp"
#include "corvane/ftp.hpp"
#include "corvane/pool.hpp"
#include "corvane/results.hpp"
#include "corvane/secret.hpp"
#include "corvane/serial.hpp"
#include "corvane/ssh_handler.hpp"
#include "corvane/text.hpp"
#include "corvane/version.hpp"
#include "corvane/winrm.hpp"
