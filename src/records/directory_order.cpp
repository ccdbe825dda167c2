#include "records/directory_order.hpp"

namespace records {

bool dir_entry_name_less(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b) {
    // std::string compares through char_traits<char>, which orders bytes as
    // unsigned values, like memcmp.
    return a.path().filename().native() < b.path().filename().native();
}

}  // namespace records
