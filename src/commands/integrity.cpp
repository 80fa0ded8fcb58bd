#include "commands/integrity.hpp"
