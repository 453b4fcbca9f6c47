/* Export macro for the tessaly library's public entry points. */
#ifndef TESSALY_EXPORT_H
#define TESSALY_EXPORT_H

#if defined(_WIN32)
#  if defined(TESSALY_BUILDING_DLL)
#    define TESSALY_API __declspec(dllexport)
#  elif defined(TESSALY_USING_DLL)
#    define TESSALY_API __declspec(dllimport)
#  else
#    define TESSALY_API
#  endif
#else
#  if defined(TESSALY_BUILDING)
#    define TESSALY_API __attribute__((visibility("default")))
#  else
#    define TESSALY_API
#  endif
#endif

#endif
