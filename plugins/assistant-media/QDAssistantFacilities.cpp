/*
 * Applies the facilities definition macro to the media plug-in's list.
 */
#include "plugins/assistant-media/QDAssistantFacilities.h"


VESK_DEFINE_FACILITIES(QDAssistantFacilities, QD_ASSISTANT_FACILITIES)
