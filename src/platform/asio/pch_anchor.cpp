// Gives the precompiled-header target a translation unit of its own.
namespace qv::detail {
int pch_anchor = 0;
}
