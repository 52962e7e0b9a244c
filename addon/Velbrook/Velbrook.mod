<?xml version="1.0" encoding="UTF-8"?>
<ModuleFile xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
    <UiMod name="Velbrook" version="0.1.0" date="2026-12-20">
        <VersionSettings gameVersion="1.4.8" windowsVersion="1.0" savedVariablesVersion="1.0"/>
        <Author name="Quorvane" email=""/>
        <Description text="Reports your character to the Velbrook companion for your stream, and shows the companion's status."/>
        <Files>
            <File name="Velbrook_Json.lua"/>
            <File name="Velbrook_Hash.lua"/>
            <File name="Velbrook_Collect.lua"/>
            <File name="Velbrook.lua"/>
            <File name="Velbrook_Window.lua"/>
            <File name="Velbrook_Window.xml"/>
        </Files>
        <SavedVariables>
            <SavedVariable name="Velbrook.Settings"/>
        </SavedVariables>
        <OnInitialize>
            <CallFunction name="Velbrook.Initialize"/>
        </OnInitialize>
        <OnUpdate>
            <CallFunction name="Velbrook.OnUpdate"/>
        </OnUpdate>
        <OnShutdown>
            <CallFunction name="Velbrook.Shutdown"/>
        </OnShutdown>
    </UiMod>
</ModuleFile>
