// The host that paired the scenario's "paired" phones before the simulator
// started. Its keys are fixed: they protect nothing, and making two RSA keys at
// every start would cost tenths of a second of CPU each time a test starts the
// simulator. Each phone's own key is still made afresh.
#include "tools/phone-sim/tls.h"

namespace velmora::phonesim {

const char* const kEarlierHostRootKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDOzSVQOcp2OKmg\n"
    "0ayZNPdSDgUT0+nJq+FiQbbAwu2l2Y9Hh7wlzLwZd38I+quTLx17gCv3yHFp/JJI\n"
    "azPRRy+jAM97oreto3SYBbKgf37Gb4EJ2Oq1wXEI/f1y/+KBMPUmvnW31aoOMMAV\n"
    "k+5IYaoI25VWHS+j5tTlviuQmtQn3e1sXkHo611VZ/OHWboK7Xeizzf9pb/FBdYG\n"
    "M57qV1wleJixrG/JxVkXnURiuEux3uNHQr1yreeMll3FU8YORsRcOqkU6XbDWygq\n"
    "r1JyX9odD238jh2ZA8ydrO9KT88eN/5mLAwtprQMlVuVCfttMpGV1Kiearg0CdBh\n"
    "SYu92SuLAgMBAAECggEAXa7vnWVgw6etqI3z67/j3oc9Y5sXiOXVh4aPfMmRkRV6\n"
    "5AOoh1M1TzAkG3Q7b8TjTURmJqzmPAZQWoA+DCt8eBJw6+ht3zpyIkBKiIzZaJmw\n"
    "0j4zLb2BMHqna4ZiHPaJyFB10Z74l88b5WqLgrzDo5meEFHOeCik/6Lj53FMdPYy\n"
    "nEzRY+tk+ZKKdMNQiDD3GiNEg3hAx1fVVZtdLe4UnuHCqf3x0xtUKYTgbFMGitSU\n"
    "EFab2ZL1Wvx92+n5m26OXMDNdSDhi0hH0Y6/eb1RjE0tUxRLnqKLtD17ZFJ6AdpQ\n"
    "WRb/5XvbcIctMrS6VU+uoG9Hr1oYv1zHqKCrbblX6QKBgQD2HEWPUh6xy7A1BxPx\n"
    "huWlrsYAU+GUCX1cB1kQWnoRWTW5QAR9euaG6Rq+gETF5ale8v7JKH+AwEMD0E/1\n"
    "7RicL242bhwZ8jKr6MuNt5CAVu2EEWtw9kZKK8xrlT3YfYZzZEk+XCMzj5t/hn7L\n"
    "96AISp1W0GK2UkLzsnFqxiPEhwKBgQDXHIDGy1tZ5ffCTRKl4e1+D9mHNcROgLq/\n"
    "8qe6T6YVsxIqv5MHhQClSNN5Pe85sd2XiF3jyMgekx+vdN2Mq6jpaokwVbYRGXhF\n"
    "Q1eSQ+4mCEMzX43ZSOYRYrMMz25TwBGfz33kcup5oTqwBYZkDIWK2oAsAYcu2qZf\n"
    "FurtAycl3QKBgQCiF+TIjHGi8GDRzCOahBpkkUPfm1+LPOTP5BcI6k5TdsonhL5w\n"
    "Vq3WVVlD9v9Ux/pRiwG8Q2wWxIpezKiddNcspyCTwNnJTPeKufy3DhuiK56ryT1W\n"
    "XR3WZBpzEQx2tdYD0h1bcRvOLdtglpiUhjdkvp/6Oa2KH4vxLan9hRqxqQKBgGep\n"
    "Rq2GBgm2dsTdm2TxER+0x6EO2gDyrAwgBZAVHfZLCzAqjdIL2BnOlIpSvFvTSPPj\n"
    "NUu10Cpbv+MvsCw/9PA29NGkHE71NS47m5HSxorxZGD3ZUYWiThLlflQZNxbLKMU\n"
    "vJhAgJoIhl2Y7AB+wEP/s9CBFAISQCaGxsNcx5rJAoGAcBe8PMoS2Mbzj0ptrY6q\n"
    "HEIwUqwaL1NfOUFeF4tFoGktswWb4BwzRjXfrf0MJfbzN8qzhNVI9LypltyUwVlM\n"
    "OYuExs2LNkiYDWG/oyegTiYNStdvf5+wW8eN4+DK2YD7uZXbIccXSPjWnHure51y\n"
    "k513ENCW3LXnqK0QkQ3S6TA=\n"
    "-----END PRIVATE KEY-----\n";

const char* const kEarlierHostKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvwIBADANBgkqhkiG9w0BAQEFAASCBKkwggSlAgEAAoIBAQC1hGnA7T7RlCaO\n"
    "XKv5zEe2Hqw3f3kX/J/gExC/bFs89GIwOtIUV+6LR4L2ykJ1gNYa5DfzuyX5ocYj\n"
    "ahVuJ+Kwlmv0wouHHwNLVjRj2JLx8eKfEEYSsjodoHUvl9jY47Gre16rjwZzgf8F\n"
    "gJZfprtPP8m7LwxRk6CXccz9mLhl+HFgdScpBuUtutl272E1Gc3lmg/Q1AAbrWNh\n"
    "OJXPlugy+XHmhZixqYFp8vmIwfYHsbDMRFQtOiCqT+zXthDPNyaVNytJ7I6ipUG6\n"
    "KRa2uIpc+ZxfVE/PR43/7SdAXOMZWo5kh3O7xhCoH03hZcLt/AAIoZwYMTHnBZU1\n"
    "Uygjq+APAgMBAAECggEABX7DsBKjiaNr0gKBrAYbhiDRDTJzUJ7uwdEzLGfFLkMI\n"
    "0wRs2fP3r4P7IgxfkifKE46RP4f5KnR7DGP093BVmlpwXFBfl9WT3cLjrxBx/ma7\n"
    "DahAbZgV7D46SknVR6ZqPlxYCwSQBqCjcHhlhkCiNlnxNSicM77zz5427ogsCPFG\n"
    "7Jjw6DYsOObgYDOq2vFKYCsr/gJITzmGKsRU8TmD2ElO6cBmKnHmXBOnW/Ku4XiM\n"
    "HOb/pQ9RPKBBmkYNvfDTtCedgTxXqngAiGwc8rb8KtOwQNe7Qx6ER3OIX5xsRdP5\n"
    "xwXDomQ+xwXr8lYqVjRgtTul0Ec1SMGAOZWq5V+qXQKBgQD36l+qMRW5s+vR3tgh\n"
    "wmcxlR0k/P6FL4/x1PhmB9h53ejOSHxV82bfo2bmPHARmQw1LSvfrTayNUOOLjOy\n"
    "lmpNFeIcdv2bZfKf6ukp/uPhQgECnTIYzRCKC+rPkU9fSrj2a5MrDoizq/NHzJwk\n"
    "zadfNb4e8OxBSOcaw1beM4S22wKBgQC7b7057D6hhgERO0DXt/9ll1lUOLHcknX3\n"
    "it3E/ayEQ2DKXkAPNL2m/ASyWpeSFNiVL49KVaMRSQKnMqSLRhnpTk82DGLgUF43\n"
    "dEKKtmFboJ1qdb66tS7R/jT5fQkNs97Cjre5UIH13ttFGUjBD31E3GQUtBUmshjG\n"
    "EMU+yBif3QKBgQCH2V5inFMTV4w5jKtSlHyHpvY5dojh4pY2JkWXY2U0Im2X3BCF\n"
    "6MLOeXPBZgzjF8KgwQfxobD/JkDGgHrDubi2VO96OZnutYamKstpv8qPfOOg0xLI\n"
    "lFYjzzP0WePsi72fCoOybFxsWCUPiwdlA2xbt89elRZhD9nTyIapbAGlUQKBgQCa\n"
    "9gh1aNFm7MjZHCnBrschkH0z2iOB/jw1ScOLZ0ZHmwTcigtgBvR8p4Kiia8iAMYG\n"
    "oOlQRXipg7kDziSnWG93qVxnjNn6JbefFSkmUR4wiJtcNrhW2BA7YHUfhrYDdB/I\n"
    "rgFK3jpzsamKeRrjMhEY6zR6wV9zPG6q4ZaRDxD8qQKBgQDlS9HHVEt6jSp7FGYR\n"
    "rm8SpdV3opNuN1jKDjZdrTNLZy9+HSSF4C6zxD1odQDHBZauvVRR3dLvFWWLt5pP\n"
    "JeirgEXuJyyfLZPeOBvEtbXm4cbFoXcuV9pnydW5RxwJFMKnDGUSBPbvhAyzQXX6\n"
    "qViN3Lp3WgqMtY3Sy/U0Py9M+A==\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace velmora::phonesim
