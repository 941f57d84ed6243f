@echo off
rem Finishes an update by hand: moves every staged "_new_" file below this
rem script's directory over the file it replaces, then restarts the program.
for /r "%~dp0" %%f in (_new_*) do call :replace "%%f"
start "" "%~dp0mirn.exe"
goto :eof

:replace
set "name=%~nx1"
move /y %1 "%~dp1%name:~5%" >nul
goto :eof
