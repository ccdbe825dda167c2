#pragma once
// Each road of a record (text reader, value reader, writer, value writer) is
// compiled once, in its folder's codecs.cpp, and declared extern everywhere
// else, so a file that only names a record does not compile its reader. A
// header lists the roads of its records once, at its end, one entry a line:
//
//   #define VEZ_RECORDS_TOOL_DEFINITION_ROADS(mode) VEZ_WRITER(mode, records::ToolDefinition)
//   VEZ_RECORDS_TOOL_DEFINITION_ROADS(VEZ_ROADS_EXTERN)
//
// and the folder's codecs.cpp expands the same list with
// VEZ_ROADS_INSTANTIATE. The list is named after the header's path under
// src/; the build refuses a folder whose codecs.cpp does not expand exactly
// the lists of its headers (cmake/CheckRecordRoads.cmake), so a road is never
// declared extern without its one compiled copy, nor compiled without being
// declared.

#include "json/record.hpp"

// The two forms of one list entry: declared in every file, defined in one.
#define VEZ_ROADS_EXTERN(road, ...) extern template struct json::road<__VA_ARGS__>;
#define VEZ_ROADS_INSTANTIATE(road, ...) template struct json::road<__VA_ARGS__>;

// One entry per road a record's users take.
#define VEZ_TEXT_READER(mode, ...) mode(RecordTextReader, __VA_ARGS__)
#define VEZ_VALUE_READER(mode, ...) mode(RecordValueReader, __VA_ARGS__)
#define VEZ_WRITER(mode, ...) mode(RecordWriter, __VA_ARGS__)
#define VEZ_VALUE_WRITER(mode, ...) mode(RecordValueWriter, __VA_ARGS__)
