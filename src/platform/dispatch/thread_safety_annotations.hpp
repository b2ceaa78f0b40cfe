#pragma once

// The lock annotations live in platform/locks; kept here for the files that still include them from here.
#include "platform/locks/thread_safety_annotations.hpp"
