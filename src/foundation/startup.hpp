#pragma once
// The boot-time and process-name facts, under the name older code includes.
#include "foundation/boot_facts.hpp"
#include "foundation/process_names.hpp"
