# Build-time generated sources are added to KB_GENERATED_SOURCES here.
