// Boost.JSON compiled into this module alone (its header-only form): only its parser is used.
#include <boost/json/src.hpp>
