#pragma once
// Names a parameterised case after its row's `name`, for the known-answer tables.
#include <string>

#include <gtest/gtest.h>

namespace zel::test {

struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

}  // namespace zel::test
