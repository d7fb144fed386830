{
  "targets": [
    {
      "target_name": "tandrel",
      "sources": ["<!@(node scripts/sources.js sources)"],
      "include_dirs": ["<!@(node scripts/sources.js include)"],
      "defines": ["NAPI_VERSION=8", "NDEBUG"],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++1y"],
      "cflags_cc": ["-std=c++20", "-fexceptions", "-frtti", "-fvisibility=hidden", "-Wno-unused-parameter"],
      "conditions": [
        ["OS=='mac'", {
          "xcode_settings": {
            "CLANG_CXX_LANGUAGE_STANDARD": "c++20",
            "CLANG_CXX_LIBRARY": "libc++",
            "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
            "GCC_ENABLE_CPP_RTTI": "YES",
            "GCC_SYMBOLS_PRIVATE_EXTERN": "YES",
            "MACOSX_DEPLOYMENT_TARGET": "13.3",
            "OTHER_CPLUSPLUSFLAGS": ["-std=c++20"]
          }
        }],
        ["OS=='linux'", {
          "libraries": ["-pthread"],
          "cflags_cc": ["-Wno-stringop-overflow", "-Wno-free-nonheap-object", "-Wno-restrict"]
        }]
      ]
    }
  ]
}
