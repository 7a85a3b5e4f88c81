#include "files/listing.hpp"
#include "util/print.hpp"
#include "lan/daemon.hpp"
