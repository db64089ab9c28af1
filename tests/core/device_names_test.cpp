/*
 * Checks the lookup from the product type a phone reports to the name shown to people. One test
 * covers known types, the other everything else, which must come back unchanged. The lookup is a
 * plain function, so the tests need no fixture and no order.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmora/device_names.h"

using velmora::device_names::model_name;

TEST(DeviceNames, KnownProductTypesGetTheNamePeopleKnow) {
    struct Case { const char* type; const char* name; } cases[] = {
        {"iPhone8,1", "iPhone 6s"},
        {"iPhone8,2", "iPhone 6s Plus"},
        {"iPhone8,4", "iPhone SE (1st generation)"},
        {"iPhone9,3", "iPhone 7"},  // a second variant of one model
        {"iPhone10,6", "iPhone X"},
        {"iPhone11,8", "iPhone XR"},
        {"iPhone12,8", "iPhone SE (2nd generation)"},
        {"iPhone13,1", "iPhone 12 mini"},
        {"iPhone14,6", "iPhone SE (3rd generation)"},
        {"iPhone14,7", "iPhone 14"},
        {"iPhone15,2", "iPhone 14 Pro"},
        {"iPhone15,3", "iPhone 14 Pro Max"},
        {"iPhone16,2", "iPhone 15 Pro Max"},
        {"iPhone17,1", "iPhone 16 Pro"},
        {"iPhone17,2", "iPhone 16 Pro Max"},
        {"iPhone17,3", "iPhone 16"},
        {"iPhone17,4", "iPhone 16 Plus"},
        {"iPhone17,5", "iPhone 16e"},
        {"iPod9,1", "iPod touch (7th generation)"},
        {"iPad13,18", "iPad (10th generation)"},
        {"iPad16,3", "iPad Pro 11-inch (M4)"},
    };
    // The type is added to the message, since a failure inside the loop would not say which row it
    // was.
    for (const auto& c : cases) EXPECT_EQ(model_name(c.type), c.name) << c.type;
}

TEST(DeviceNames, AnythingElseIsShownAsThePhoneSaidIt) {
    const std::string long_text(10000, 'A');
    // The length of 20 is 10 + 1 + 9 characters. Without it the string would end at the NUL and
    // become the known type iPhone15,2.
    const std::string with_nul("iPhone15,2\0iPhone 99", 20);
    const std::string cases[] = {
        "iPhone99,1",  // a model newer than the table
        "?",           // what the device record holds when the phone did not say
        "",
        "iPhone15,2 ",  // close to a known type is not that type
        " iPhone15,2",
        "iphone15,2",
        "iPhone15,20",
        "iPhone15",
        with_nul,
        "<img src=x onerror=alert(1)>",
        "\xff\xfe\xfd",
        "iPhone 14 Pro\r\nInjected: line",
        long_text,
    };
    // The label is cut to 40 characters because one case is 10000 long.
    for (const auto& type : cases) EXPECT_EQ(model_name(type), type) << type.substr(0, 40);
}
